// The frame: poll, panels, toasts, dialog windows; and whether a frame is
// needed for the workers' messages.
#include <cfloat>

#include "src/app/app.h"
#include "src/app/detail_pane.h"
#include "src/app/panels.h"
#include "src/app/search_texts.h"
#include "src/app/texts.h"
#include "src/app/theme.h"
#include "src/app/widgets.h"

namespace nimbat {

namespace {

// NoBringToFrontOnFocus keeps a clicked panel from rising over an open dialog window.
constexpr ImGuiWindowFlags kPanelFlags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoMove |
                                         ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings |
                                         ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoScrollbar;

constexpr ImGuiWindowFlags kDialogFlags = ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoResize |
                                          ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                                          ImGuiWindowFlags_AlwaysAutoResize;

// A panel's frame: fill, border width and inner margin; square corners.
class PanelStyle {
 public:
  // Begin reads these values, so the object must exist before the panel's Begin. The destructor's
  // counts, three variables and two colours, must follow what is pushed here, or ImGui's style
  // stacks go out of balance.
  PanelStyle(ImVec4 fill, float border, ImVec2 margin) {
    ImGui::PushStyleColor(ImGuiCol_WindowBg, fill);
    ImGui::PushStyleColor(ImGuiCol_Border, app::border_color());
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, border);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, margin);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.f);
  }
  ~PanelStyle() {
    ImGui::PopStyleVar(3);
    ImGui::PopStyleColor(2);
  }
};

// A dialog window's frame, centred over the main window and not movable.
class DialogStyle {
 public:
  DialogStyle(float border, float rounding, float margin) {
    ImGui::PushStyleColor(ImGuiCol_WindowBg, app::raised_color());
    ImGui::PushStyleColor(ImGuiCol_Border, app::border_color());
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, border);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, rounding);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(margin, margin));
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    // The position applies to the next window begun, so the dialog's own Begin must come directly
    // after this object. The pivot (0.5, 0.5) puts the window's middle, not its corner, on the
    // centre, and ImGuiCond_Always repeats that each frame while the automatic size follows the
    // content.
    ImGui::SetNextWindowPos(viewport->GetCenter(), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
  }
  ~DialogStyle() {
    ImGui::PopStyleVar(3);
    ImGui::PopStyleColor(2);
  }
};

// A window title whose visible text follows the language while its
// identity stays fixed.
std::string window_title(const app::TextPair& title, std::string_view id) {
  // ImGui takes the identity from "###" onwards. With the id "filter", titles "A###filter" and
  // "B###filter" are one window, so a language change keeps its state.
  return toolkit::drawn_text(std::string(title.get())) + "###" + std::string(id);
}

}  // namespace

bool App::has_pending_messages() const {
  // A closed channel counts as waiting too: a worker that ended without a last message would
  // otherwise bring no frame to notice it.
  const auto waiting = [](const auto& rx) { return rx.len() > 0 || rx.is_disconnected(); };
  // For watch_rx the queue length alone counts; its closing does not ask for a frame.
  if (watch_rx.len() > 0 || (disk_jobs && disk_jobs->has_answers())) return true;
  if (index_checks && index_checks->has_answers()) return true;
  for (const IndexJob& job : index_jobs) {
    if (waiting(job.events)) return true;
  }
  return (search_rx && waiting(*search_rx)) || (detail_rx && waiting(*detail_rx)) ||
         (preview_rx && waiting(*preview_rx)) || (pdf_rx && waiting(*pdf_rx));
}

// Messages and shortcuts are handled before anything is drawn, so the panels show the state that
// results from them. The header comes first because its height places both panels below it, and
// the index panel comes before the search page because its width places that page.
void App::run_frame(const toolkit::Context& frame_ctx) {
  // No repaint is asked for here: the toolkit wakes every 100 ms and runs a
  // frame when has_pending_messages finds a worker's message (job progress
  // included), and animations ask for their own frames.
  poll_background();
  app::handle_history_popup_input(*this);
  handle_result_shortcuts();

  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  const ImVec2 origin = viewport->WorkPos;
  const ImVec2 size = viewport->WorkSize;

  // Header: along the top edge, full width, height from its content.
  {
    PanelStyle style(app::raised_color(), 1.f, ImVec2(20, 10));
    ImGui::SetNextWindowPos(origin);
    // Equal minimum and maximum widths pin the header to the window's width, while its height may
    // grow from 20 points with the content.
    ImGui::SetNextWindowSizeConstraints(ImVec2(size.x, 20), ImVec2(size.x, FLT_MAX));
    ImGui::Begin("##header", nullptr, kPanelFlags | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_AlwaysAutoResize);
    app::draw_header_panel(frame_ctx, settings, show_settings);
    // ImGui sizes an auto-resized window from the content of the frame before, so a change of the
    // header's height reaches the panels one frame late.
    header_height_ = ImGui::GetWindowHeight();
    ImGui::End();
  }

  // At least 1 point, so a window shorter than its header still gives the panels a positive size.
  const float body_height = std::max(size.y - header_height_, 1.f);
  // Index panel: along the left edge, resizable between 220 and 380 points.
  {
    PanelStyle style(app::raised_color(), 0.f, ImVec2(0, 0));
    // Resized by dragging its right edge; no corner grip.
    ImGui::PushStyleColor(ImGuiCol_ResizeGrip, ImVec4(0, 0, 0, 0));
    ImGui::SetNextWindowPos(ImVec2(origin.x, origin.y + header_height_));
    // Applied once, as the starting width: setting it in each frame would undo the user's drag.
    // The height still follows the main window, because the constraints below have the same
    // minimum and maximum height.
    ImGui::SetNextWindowSize(ImVec2(index_panel_width_, body_height), ImGuiCond_Once);
    ImGui::SetNextWindowSizeConstraints(ImVec2(220, body_height), ImVec2(380, body_height));
    ImGui::Begin("##index_panel", nullptr, kPanelFlags);
    // Read back after Begin has applied a drag, so the search page moves in the same frame.
    index_panel_width_ = ImGui::GetWindowWidth();
    app::draw_index_panel(*this, frame_ctx);
    // The separator line along the panel's right edge.
    ImGui::GetWindowDrawList()->AddLine(
        ImVec2(ImGui::GetWindowPos().x + index_panel_width_ - 1, ImGui::GetWindowPos().y),
        ImVec2(ImGui::GetWindowPos().x + index_panel_width_ - 1, ImGui::GetWindowPos().y + body_height),
        ImGui::ColorConvertFloat4ToU32(app::border_color()));
    ImGui::End();
    ImGui::PopStyleColor();
  }

  // Search page: the rest.
  {
    PanelStyle style(app::page_color(), 0.f, ImVec2(0, 0));
    ImGui::SetNextWindowPos(ImVec2(origin.x + index_panel_width_, origin.y + header_height_));
    ImGui::SetNextWindowSize(ImVec2(std::max(size.x - index_panel_width_, 1.f), body_height));
    ImGui::Begin("##search_page", nullptr, kPanelFlags | ImGuiWindowFlags_NoResize);
    app::draw_search_page(*this);
    ImGui::End();
  }

  app::draw_toasts(toasts, frame_ctx);

  // The flags are tested after the panels are drawn: a click on the header's settings button or a
  // card's delete button opens its dialog in this same frame.
  if (pending_delete) draw_confirm_delete_window();
  if (show_settings) draw_settings_window_frame();
  if (show_filter_window) draw_filter_window_frame();
}

void App::draw_confirm_delete_window() {
  // The id and the name are copies, so the deletion below does not work with references into
  // pending_delete or the manager's map. An index that is no longer in the map gives an empty
  // name.
  const std::string id = *pending_delete;
  const auto entry = index_manager.indexes().find(id);
  const std::string name = entry == index_manager.indexes().end() ? std::string() : entry->second.name;
  bool confirm = false;
  bool close = false;
  // ImGui clears this when the title bar's close button is clicked.
  bool open = true;
  {
    DialogStyle style(1, 10, 12);
    ImGui::Begin(window_title(app::text::kConfirmDeleteTitle, "confirm_delete").c_str(), &open, kDialogFlags);
    close = app::draw_confirm_delete_body(ctx, name, confirm);
    ImGui::End();
  }
  // Acted on after End, when the dialog is fully drawn. A confirmed deletion also sets close, so
  // the request is cleared on the next line and the question is not asked again.
  if (confirm) delete_index(id, name);
  if (close || !open) pending_delete.reset();
}

void App::draw_settings_window_frame() {
  bool open = true;
  {
    DialogStyle style(1, 14, 18);
    ImGui::Begin(window_title(app::text::kSettingsWindowTitle, "settings").c_str(), &open, kDialogFlags);
    app::draw_settings_window(*this, ctx);
    ImGui::End();
  }
  if (!open) show_settings = false;
}

// The window edits the pending values. They reach the filter fields when the user applies them, so
// cancelling leaves the search as it was.
void App::draw_filter_window_frame() {
  bool open = true;
  bool reset = false;
  bool apply = false;
  bool cancel = false;
  {
    DialogStyle style(1, 14, 18);
    ImGui::Begin(window_title(app::text::kFilterWindowTitle, "filter").c_str(), &open, kDialogFlags);
    app::draw_filter_window(ctx, pending_file_type, pending_size_range, pending_time_range, reset, apply, cancel);
    ImGui::End();
  }
  if (cancel) open = false;
  // Reset puts the defaults in the pending values and leaves the window open; no search starts
  // until they are applied.
  if (reset) {
    pending_file_type = std::string(kAllFileTypes);
    pending_size_range = SizeRange::kAny;
    pending_time_range = ModifiedRange::kAny;
  }
  // Apply is tested before closing, so it wins when both come in one frame. The filter fields are
  // set before start_search is called, so that they hold the new values by then.
  if (apply) {
    filter_file_type = pending_file_type;
    size_range = pending_size_range;
    time_range = pending_time_range;
    show_filter_window = false;
    start_search();
  } else if (!open) {
    show_filter_window = false;
  }
}

namespace app {

// Returns whether the dialog should close. `confirm` is set to true here but never to false, so
// the caller must pass it in as false.
bool draw_confirm_delete_body(const toolkit::Context& ctx, const std::string& name, bool& confirm) {
  bool close = false;
  add_space(6);
  label(ctx, format_text(text::kConfirmDeleteQuestion, name), 14, themed(0xF3F6FA, 0x0A1013));
  add_space(4);
  label(ctx, text::kConfirmDeleteNotice.get(), 12, hint_color());
  add_space(12);
  ButtonStyle cancel;
  cancel.text_size = 13;
  cancel.text = on_accent_color();
  cancel.fill = accent_color();
  cancel.outline = border_color();
  cancel.rounding = 5;
  cancel.min_size = ImVec2(70, 28);
  if (styled_button(ctx, text::kCancel.get(), cancel, "cancel")) close = true;
  ctx.note_item("confirm_cancel");
  ImGui::SameLine(0, 8);
  // A copy of the cancel style, so both buttons share size and text; the fill changes to the
  // danger colour and the outline goes.
  ButtonStyle remove = cancel;
  remove.fill = danger_color();
  remove.outline.reset();
  if (styled_button(ctx, text::kConfirmDelete.get(), remove, "delete")) {
    confirm = true;
    close = true;
  }
  ctx.note_item("confirm_delete");
  return close;
}

}  // namespace app
}  // namespace nimbat
