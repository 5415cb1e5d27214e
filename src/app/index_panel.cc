/*
 * Draws the index panel from the App's state: the add button, the running jobs, the list's header
 * and a scrolling list of cards. A card's widgets do not change the App themselves; they fill a
 * request record, which the list turns into a changed selection, a rebuild or a pending deletion.
 * The current card's right edge and id travel to the nested drawing functions through two
 * file-level variables, which must be set before those functions run.
 */
#include <fmt/format.h>

#include <cmath>

#include "engine/common/text_forms.h"
#include "src/app/panels.h"
#include "src/app/texts.h"
#include "src/app/theme.h"
#include "src/app/widgets.h"

namespace nimbat::app {

namespace {

// Shared by a card's buttons and by the empty space that replaces them out of view, so both give
// the card the same height.
constexpr float kRowHeight = 24;

ButtonStyle small_button_style(ImVec2 min_size, bool enabled) {
  return secondary_button_style(11, secondary_text_color(), min_size, 4, enabled);
}

// Refers to the item drawn last, so it must directly follow its button. AllowWhenDisabled keeps
// the tooltip for a button that is greyed out, such as the one for clearing an empty selection.
void tooltip(const TextPair& text) {
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
    ImGui::SetTooltip("%s", toolkit::drawn_text(std::string(text.get())).c_str());
  }
}

// Moves the cursor so that an item of `height` is centred in a row of
// `row_height` starting at `top`.
void centre_in_row(float top, float row_height, float height) {
  ImGui::SetCursorPosY(top + (row_height - height) / 2);
}

// ImGui reports the line height of the current font, so the wanted size is set for the
// measurement. Callers need the result to centre a label before drawing it.
float line_height(const toolkit::Context& ctx, float size) {
  FontScope font(ctx, size);
  return ImGui::GetTextLineHeight();
}

void draw_no_indexes_hint(const toolkit::Context& ctx) {
  add_space(30);
  const float width = available_width();
  const float left = ImGui::GetCursorPosX();
  const auto centred = [&](std::string_view text, float size, ImVec4 colour) {
    // In a width of 200 a text of 120 starts 40 points in; one of 260 would start at -30, so it is
    // held at the left edge instead.
    ImGui::SetCursorPosX(left + std::max((width - text_width(ctx, text, size)) / 2, 0.f));
    label(ctx, text, size, colour);
  };
  centred("📂", 32, text_color());
  centred(text::kNoIndexes.get(), 13, secondary_text_color());
  centred(text::kNoIndexesHint.get(), 11, hint_color());
}

void draw_index_list_header(const toolkit::Context& ctx, bool all_checked, std::set<std::string>& checked,
                            const std::vector<std::string>& ids, bool none_checked) {
  const float top = ImGui::GetCursorPosY();
  const float row_height = 22;
  // A screen coordinate, as the wrap tests below compare it with the cursor's screen position.
  const float right = ImGui::GetCursorScreenPos().x + available_width();
  centre_in_row(top, row_height, line_height(ctx, 11));
  hint_label(ctx, text::kExistingIndexes.get());

  // The button is off when everything is checked already. For an empty list all_checked is false,
  // so it stays on, and clicking it gives an empty selection.
  const ButtonStyle select_style = small_button_style(ImVec2(58, 22), !all_checked);
  const ButtonStyle clear_style = small_button_style(ImVec2(70, 22), !none_checked);
  const float select_width = styled_button_width(ctx, text::kSelectAll.get(), select_style);
  const float clear_width = styled_button_width(ctx, text::kClearAll.get(), clear_style);
  const float spacing = ImGui::GetStyle().ItemSpacing.x;

  ImGui::SameLine(0, 4 + spacing);
  // Wraps onto the next line when the panel is too narrow for the row.
  float button_top = top;
  // Both buttons are tested together: from x = 150 with widths 58 and 70 and a spacing of 8 the
  // row ends at 286, so a right edge of 280 moves both to the next line.
  if (ImGui::GetCursorScreenPos().x + select_width + spacing + clear_width > right) {
    ImGui::NewLine();
    button_top = ImGui::GetCursorPosY();
  }
  // SameLine returns to the height of the label, which was centred lower in the row; this brings
  // the buttons back to the row's top.
  ImGui::SetCursorPosY(button_top);
  if (styled_button(ctx, text::kSelectAll.get(), select_style, "select_all")) {
    // Replaces the selection instead of adding to it, so an id that is not in the list drops out.
    checked = std::set<std::string>(ids.begin(), ids.end());
  }
  ctx.note_item("select_all");
  tooltip(text::kSelectAllTooltip);
  ImGui::SameLine();
  // The second button is tested again by itself, since a very narrow panel may not hold both even
  // on their own line.
  if (ImGui::GetCursorScreenPos().x + clear_width > right) ImGui::NewLine();
  if (styled_button(ctx, text::kClearAll.get(), clear_style, "clear_all")) checked.clear();
  ctx.note_item("clear_all");
  tooltip(text::kClearAllTooltip);
}

void draw_index_list_intro(const toolkit::Context& ctx, bool all_checked, std::set<std::string>& checked,
                           const std::vector<std::string>& ids, bool none_checked) {
  draw_index_list_header(ctx, all_checked, checked, ids, none_checked);
  label(ctx, text::kCheckHint.get(), 11, hint_color());
}

void draw_index_title_row(const toolkit::Context& ctx, bool checked, CardRequests& requests, const IndexInfo& info,
                          float right) {
  const float top = ImGui::GetCursorPosY();
  const float box = ImGui::GetFrameHeight();
  // The checkbox flips this local copy. The real selection changes in draw_index_list, which gets
  // the click as a request and handles it like a click on the card.
  bool shown = checked;
  if (ImGui::Checkbox("##checked", &shown)) requests.toggle = true;
  ctx.note_item("check:" + info.id);
  ImGui::SameLine(0, 2);
  const std::string name = fmt::format("📁 {}", info.name);
  const float name_height = line_height(ctx, 13);
  centre_in_row(top, box, name_height);
  label(ctx, name, 13, text_color());
  const std::string count = format_text(text::kFileCount, info.file_count);
  // The count is measured at size 11, the size it is drawn in below; a different size would leave
  // it off the right edge.
  align_right(text_width(ctx, count, 11), right);
  centre_in_row(top, box, line_height(ctx, 11));
  label(ctx, count, 11, accent_color());
  // The labels were centred by hand, so the cursor may stand higher than the checkbox's bottom.
  // The larger of the two positions keeps the next line clear of the box.
  ImGui::SetCursorPosY(std::max(ImGui::GetCursorPosY(), top + box + ImGui::GetStyle().ItemSpacing.y));
}

void draw_index_info(const toolkit::Context& ctx, const IndexInfo& info) {
  hint_label(ctx, format_local_time(info.updated_at));
  ImGui::SameLine();
  hint_label(ctx, "·");
  ImGui::SameLine();
  hint_label(ctx, format_text(text::kIndexSize, format_size(info.size_bytes)));
}

// The right edge of the current card's content, for right-aligned labels,
// and the card's index id, naming its buttons for the window test.
float g_card_right = 0;
std::string g_card_id;

}  // namespace

std::string job_progress_text(uint64_t done, uint64_t total) {
  // 1 of 3 gives "1/3 (33%)". The percentage is not capped: 5 of 4 gives "5/4 (125%)".
  return fmt::format("{}/{} ({:.0f}%)", done, total, 100.0f * job_fraction(done, total));
}

float job_fraction(uint64_t done, uint64_t total) {
  // A total of zero, as for a job whose size is not known yet, gives 0 instead of a division by
  // zero. The result exceeds 1 when more is done than the total says.
  return total == 0 ? 0.f : static_cast<float>(done) / static_cast<float>(total);
}

void draw_index_panel(App& app, const toolkit::Context& ctx) {
  {
    Framed frame({12, 12, 10, 10}, std::nullopt, border_color(), 0);
    draw_index_management(app, ctx);
  }
  if (!app.index_jobs.empty()) {
    Framed frame({12, 12, 8, 8}, std::nullopt, border_color(), 0);
    draw_index_jobs(app.index_jobs, ctx);
  }
  const auto sorted = sorted_index_infos(app.index_manager.indexes());
  std::vector<std::string> ids;
  ids.reserve(sorted.size());
  for (const IndexInfo* info : sorted) ids.push_back(info->id);
  // The test for an empty list is needed because all_of is true for an empty range, which would
  // show "all checked" with nothing there.
  const bool all_checked =
      !ids.empty() && std::all_of(ids.begin(), ids.end(), [&](const std::string& id) { return app.checked_indexes.contains(id); });
  const bool none_checked = app.checked_indexes.empty();
  {
    Framed frame({12, 12, 8, 8}, std::nullopt, std::nullopt, 0);
    draw_index_list_intro(ctx, all_checked, app.checked_indexes, ids, none_checked);
  }
  ImGui::Separator();
  // A size of (0, 0) takes the space that is left, so the cards scroll on their own while the
  // parts above stay in place.
  ImGui::BeginChild("##index_list", ImVec2(0, 0), false);
  draw_index_list(app, ctx);
  ImGui::EndChild();
}

void draw_index_management(App& app, const toolkit::Context& ctx) {
  hint_label(ctx, text::kIndexManagement.get());
  add_space(6);
  ButtonStyle style;
  style.text_size = 13;
  style.text = on_accent_color();
  style.fill = accent_color();
  style.rounding = 6;
  style.min_size = ImVec2(available_width(), 32);
  if (styled_button(ctx, text::kAddFolderIndex.get(), style, "add_folder")) app.add_folder_index();
  ctx.note_item("add_folder");
}

void draw_index_jobs(const std::vector<IndexJob>& jobs, const toolkit::Context& ctx) {
  for (size_t i = 0; i < jobs.size(); ++i) {
    // The jobs share one drawing function; the position in the list keeps their widget ids apart.
    ImGui::PushID(static_cast<int>(i));
    {
      Framed card({10, 10, 8, 8}, secondary_fill_color(), std::nullopt, 6);
      // Must be set before draw_index_job, which aligns the progress text and sizes the bar by it.
      g_card_right = card.content_right();
      draw_index_job(jobs[i], ctx);
      card.end();
      ctx.note_item(fmt::format("job:{}", i));
    }
    add_space(4);
    ImGui::PopID();
  }
}

void draw_index_job(const IndexJob& job, const toolkit::Context& ctx) {
  const float fraction = job_fraction(job.done, job.total);
  const float top = ImGui::GetCursorPosY();
  // At least 13, the spinner's size, so that it fits in the row when the font's line is lower.
  const float row_height = std::max(13.f, line_height(ctx, 12));
  centre_in_row(top, row_height, 13);
  spinner(13, secondary_text_color());
  ImGui::SameLine(0, 4);
  centre_in_row(top, row_height, line_height(ctx, 12));
  label(ctx, text::kIndexing.get(), 12, secondary_text_color());
  const std::string progress = job_progress_text(job.done, job.total);
  align_right(text_width(ctx, progress, 11), g_card_right);
  centre_in_row(top, row_height, line_height(ctx, 11));
  hint_label(ctx, progress);
  add_space(4);
  ImGui::PushStyleColor(ImGuiCol_PlotHistogram, accent_color());
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 2);
  // Capped for the bar and the noted rectangle alone; the progress text still shows the real
  // figures.
  const float shown = std::min(1.f, fraction);
  // The empty string suppresses the percentage that ImGui would otherwise write over the bar.
  ImGui::ProgressBar(shown, ImVec2(g_card_right - ImGui::GetCursorScreenPos().x, 8), "");
  ImGui::PopStyleVar();
  ImGui::PopStyleColor();
  // The bar's filled part, for the window test.
  const ImVec2 bar_min = ImGui::GetItemRectMin();
  const ImVec2 bar_max = ImGui::GetItemRectMax();
  // The filled width is the bar's width times the shown fraction: a bar of 200 points at 0.5 gives
  // a rectangle of 100.
  ctx.note_rect("job_bar:" + job.index_id, bar_min, ImVec2(bar_min.x + (bar_max.x - bar_min.x) * shown, bar_max.y));
  add_space(4);
  label(ctx, job.status, 10, hint_color());
}

void draw_index_row_actions(const toolkit::Context& ctx, float row_height, CardRequests& requests) {
  ButtonStyle style;
  style.text_size = 11;
  style.text = secondary_text_color();
  style.fill = page_color();
  style.outline = border_color();
  style.rounding = 4;
  style.min_size = ImVec2(60, row_height);
  if (styled_button(ctx, text::kRebuild.get(), style, "rebuild")) requests.rebuild = true;
  ctx.note_item("rebuild:" + g_card_id);
  ImGui::SameLine(0, 4);
  // The style is reused with another text colour, so the two buttons keep the same size, fill and
  // outline.
  style.text = danger_color();
  if (styled_button(ctx, text::kDelete.get(), style, "delete")) requests.remove = true;
  ctx.note_item("delete:" + g_card_id);
}

void draw_index_row(const toolkit::Context& ctx, bool checked, CardRequests& requests, const IndexInfo& info) {
  draw_index_title_row(ctx, checked, requests, info, g_card_right);
  // A folder path can hold bytes that are not valid UTF-8, so it is converted for display;
  // info.folder_path itself is left as it is.
  label(ctx, quillon::lossy_utf8(info.folder_path), 11, hint_color());
  draw_index_info(ctx, info);
  add_space(4);
  // The buttons are made only where they can be seen; a card out of view
  // keeps its height.
  const float width = g_card_right - ImGui::GetCursorScreenPos().x;
  if (ImGui::IsRectVisible(ImVec2(width, kRowHeight))) {
    // Set before the row's actions, which build the names of both buttons from it.
    g_card_id = info.id;
    draw_index_row_actions(ctx, kRowHeight, requests);
  } else {
    ImGui::Dummy(ImVec2(width, kRowHeight));
  }
}

void draw_index_list(App& app, const toolkit::Context& ctx) {
  add_space(6);
  // The entries are copied, so the loop keeps no pointers into the manager's map while it draws.
  std::vector<IndexInfo> entries;
  for (const IndexInfo* info : sorted_index_infos(app.index_manager.indexes())) entries.push_back(*info);
  if (entries.empty()) {
    draw_no_indexes_hint(ctx);
    return;
  }
  std::optional<std::string> rebuild;
  std::optional<std::string> remove;
  for (const IndexInfo& info : entries) {
    // Read once before drawing. A toggle in this frame changes the set below, and the card's look
    // follows in the next frame.
    const bool checked = app.checked_indexes.contains(info.id);
    CardRequests requests;
    // The cards use the same widget names, such as "rebuild"; the index id on the stack makes them
    // distinct, and stable when the order changes.
    ImGui::PushID(info.id.c_str());
    // Checked: the accent at alpha 60 as the outline. Its bytes,
    // (96, 165, 250, 60) / (37, 99, 235, 60), have channels above their
    // alpha, so they cannot be premultiplied: they are the accent's own
    // channels, taken as they are with alpha 60.
    Framed card({10, 10, 8, 8}, checked ? secondary_fill_color() : raised_color(),
                checked ? std::optional(with_alpha(accent_color(), 60)) : std::nullopt, 8);
    g_card_right = card.content_right();
    draw_index_row(ctx, checked, requests, info);
    card.end();
    // Taken after the card's content is drawn, since the lines inside decide how tall it is.
    const ImRect rect = card.rect();
    ctx.note_item("card:" + info.id);
    // A click on the card outside its checkbox and buttons toggles it.
    const bool hovered = ImGui::IsMouseHoveringRect(rect.Min, rect.Max) && ImGui::IsWindowHovered();
    // The card reacts to the press, the checkbox to the release. Without the test for hovered
    // items a click on the checkbox would toggle twice and cancel itself, and a click on a button
    // would change the selection as well.
    if (hovered && ImGui::IsMouseClicked(ImGuiMouseButton_Left) && !ImGui::IsAnyItemHovered()) requests.toggle = true;
    // A checked card already has its accent outline, so the hover outline is for unchecked ones.
    if (hovered && !checked) {
      ImGui::GetWindowDrawList()->AddRect(rect.Min, rect.Max, ImGui::ColorConvertFloat4ToU32(border_color()), 8, 0,
                                          1);
    }
    add_space(4);
    ImGui::PopID();
    // The checkbox and the card's surface set the same flag, so one frame flips the selection at
    // most once, from the state read before drawing.
    if (requests.toggle) {
      if (checked) {
        app.checked_indexes.erase(info.id);
      } else {
        app.checked_indexes.insert(info.id);
      }
    }
    if (requests.rebuild) rebuild = info.id;
    if (requests.remove) remove = info.id;
  }
  // Started after the loop, when the cards are finished. Each variable holds one id, so a frame
  // starts at most one rebuild.
  if (rebuild) app.start_index_update(*rebuild, false);
  // Deletes nothing yet: run_frame sees the pending id after the panels and opens the
  // confirmation.
  if (remove) app.pending_delete = *remove;
  add_space(8);
}

}  // namespace nimbat::app
