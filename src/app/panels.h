// The bodies of the main window's panels and dialog windows: the header,
// the index panel with its job cards and index cards, the confirm-delete
// body and the settings window's body.
//
// Each reads what it shows from App and writes what the user does back to
// it in the same frame. UI thread only, inside a frame.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "src/app/app.h"

namespace nimbat::app {

// The header's row: icon, title block, theme toggle and settings button.
void draw_header_panel(const toolkit::Context& ctx, AppSettings& settings, bool& show_settings);
void draw_header_title(const toolkit::Context& ctx);

// The left panel.
void draw_index_panel(App& app, const toolkit::Context& ctx);
void draw_index_management(App& app, const toolkit::Context& ctx);
void draw_index_jobs(const std::vector<IndexJob>& jobs, const toolkit::Context& ctx);
void draw_index_job(const IndexJob& job, const toolkit::Context& ctx);
void draw_index_list(App& app, const toolkit::Context& ctx);

// Per index card, the requests made while the list is drawn.
struct CardRequests {
  bool toggle = false;
  bool rebuild = false;
  bool remove = false;
};
void draw_index_row(const toolkit::Context& ctx, bool checked, CardRequests& requests, const IndexInfo& info);
void draw_index_row_actions(const toolkit::Context& ctx, float row_height, CardRequests& requests);

// "{done}/{total} ({percent}%)": the percentage unclamped and rounded.
std::string job_progress_text(uint64_t done, uint64_t total);
// done / total in single precision, 0 when total is 0.
float job_fraction(uint64_t done, uint64_t total);

// The confirm-delete window's content; returns whether it should close.
bool draw_confirm_delete_body(const toolkit::Context& ctx, const std::string& name, bool& confirm);

// The settings window's content: the heading and the appearance card
// (language and theme).
void draw_settings_window(App& app, const toolkit::Context& ctx);

}  // namespace nimbat::app
