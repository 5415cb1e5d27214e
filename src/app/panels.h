// The bodies of the main window's panels and dialog windows: the header,
// the index panel with its job cards and index cards, the search page with
// its result list and toolbar, the confirm-delete body, the settings
// window's and the filter window's bodies.
//
// Each reads what it shows from App and writes what the user does back to
// it in the same frame. UI thread only, inside a frame.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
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

// The settings window's content: the heading and the Appearance, Search,
// Logs and About cards.
void draw_settings_window(App& app, const toolkit::Context& ctx);
// The page size the number field's value stands for: truncated toward
// zero, 0 for negative values and for no number, at most the largest
// unsigned 64-bit value.
uint64_t page_size_of(double value);

// The search page: the search header above, the results panel at the left
// and the detail pane at the right.
void draw_search_page(App& app);
// Before anything is drawn: while the history popup is open, Escape closes
// it, and so does a click outside the popup and its button, which nothing
// else then takes.
void handle_history_popup_input(App& app);
void draw_empty_history(const toolkit::Context& ctx);
// Under the last card while more hits than loaded match.
void draw_load_more(App& app);
// "Open Folder" and "Open File" for the document the detail pane shows,
// by the bytes of its path.
void draw_result_actions(App& app, const std::string& path_bytes);
// Their width side by side.
float result_actions_width(const toolkit::Context& ctx);

// The results panel's first row; `has_filters`: a filter is applied.
void draw_results_header_row(bool has_filters, App& app);
// Filter, Clear filters, Export and the count, ending at `right`.
void draw_results_toolbar(bool has_filters, App& app, float right);
void draw_export_menu(App& app);
// The applied filters as the header row names them: the type, the size
// and the time parts joined by " · ".
std::string filter_summary(std::string_view file_type, SizeRange size, ModifiedRange time);
std::string size_range_label(SizeRange range);
std::string time_range_label(ModifiedRange range);

// The filter window's content, editing the pending choices; the buttons
// set their flags.
void draw_filter_window(const toolkit::Context& ctx, std::string& file_type, SizeRange& size, ModifiedRange& time,
                        bool& reset, bool& apply, bool& cancel);
void draw_filter_grid(const toolkit::Context& ctx, std::string& file_type, SizeRange& size, ModifiedRange& time);
void draw_file_type_combo(const toolkit::Context& ctx, std::string& pending);
void draw_size_range_combo(const toolkit::Context& ctx, SizeRange& pending);
void draw_time_range_combo(const toolkit::Context& ctx, ModifiedRange& pending);
// The file-type choices: "全部" (no filter), then the indexer's categories.
const std::vector<std::string_view>& file_type_options();

// A card's heading: its icon and title.
void section_header(const toolkit::Context& ctx, std::string_view icon, std::string_view title);
// A row strip of `height`, lit while hovered: the title (and description)
// at the left; `widget` draws itself with its right edge at `right`,
// centred on `centre_y` (screen coordinates).
void setting_row(const toolkit::Context& ctx, std::string_view title, std::optional<std::string_view> description,
                 float height, const std::function<void(float right, float centre_y)>& widget);

}  // namespace nimbat::app
