// The first row of the results panel: the heading, the summary of the
// filters in force and, at the right edge, the Filter and Clear filters
// buttons, the Export menu and the number of loaded hits.
#include <imgui.h>

#include <algorithm>

#include "src/app/panels.h"
#include "src/app/search_texts.h"
#include "src/app/theme.h"
#include "src/app/widgets.h"

namespace nimbat::app {

namespace {

void tooltip(const TextPair& text) {
  // Hover is asked of the last item submitted, so this has to follow its button before another
  // item is drawn. The "%s" keeps a "%" in the text from being read as a format.
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", toolkit::drawn_text(std::string(text.get())).c_str());
}

ButtonStyle toolbar_button(ImVec4 text, ImVec2 min_size) { return secondary_button_style(12, text, min_size); }

}  // namespace

std::string size_range_label(SizeRange range) {
  switch (range) {
    case SizeRange::kAny:
      return std::string(text::kAnySize.get());
    case SizeRange::kUnder1Mb:
      return "< 1 MB";
    case SizeRange::kFrom1To10Mb:
      return "1–10 MB";
    case SizeRange::kFrom10To100Mb:
      return "10–100 MB";
    case SizeRange::kOver100Mb:
      return "> 100 MB";
  }
  // Reached only by a value that is none of the enumerators above. With no default case, compilers
  // can warn when a new one lacks a label.
  return {};
}

std::string time_range_label(ModifiedRange range) {
  switch (range) {
    case ModifiedRange::kAny:
      return std::string(text::kAnyTime.get());
    case ModifiedRange::kToday:
      return std::string(text::kToday.get());
    case ModifiedRange::kLast7Days:
      return std::string(text::kLast7Days.get());
    case ModifiedRange::kLast30Days:
      return std::string(text::kLast30Days.get());
    case ModifiedRange::kLastYear:
      return std::string(text::kLastYear.get());
  }
  return {};
}

std::string filter_summary(std::string_view file_type, SizeRange size, ModifiedRange time) {
  std::vector<std::string> parts;
  // Both patterns of the pair are the same, since only the arguments carry words.
  if (file_type != "全部") parts.push_back(format_text(TextPair{"{} {}", "{} {}"}, text::kTypePart.get(),
                                                       translate_label(file_type)));
  if (size != SizeRange::kAny) parts.push_back(size_range_label(size));
  if (time != ModifiedRange::kAny) parts.push_back(time_range_label(time));
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    // The separator goes before each part but the first, so one part stands alone and no filters
    // give an empty string. 1–10 MB with today's date range gives "1–10 MB · " and the label for
    // today.
    if (i > 0) out += " · ";
    out += parts[i];
  }
  return out;
}

void draw_export_menu(App& app) {
  // Dear ImGui hides the label from "##" on but hashes it into the ID, so the two entries stay
  // distinct whatever their translated texts. CloseCurrentPopup acts on the popup being built, so
  // the caller must be between BeginPopup and EndPopup.
  if (ImGui::MenuItem(toolkit::drawn_text(std::string(text::kExportAsTxt.get())).append("##export_txt").c_str())) {
    app.export_results(ExportFormat::kTxt);
    ImGui::CloseCurrentPopup();
  }
  app.ctx.note_item("export_txt");
  if (ImGui::MenuItem(toolkit::drawn_text(std::string(text::kExportAsCsv.get())).append("##export_csv").c_str())) {
    app.export_results(ExportFormat::kCsv);
    ImGui::CloseCurrentPopup();
  }
  app.ctx.note_item("export_csv");
}

void draw_results_toolbar(bool has_filters, App& app, float right) {
  const toolkit::Context& ctx = app.ctx;
  const ButtonStyle filter_style = [&] {
    ButtonStyle style = toolbar_button(secondary_text_color(), ImVec2(64, 24));
    // Only the colours change; the minimum size stays the same in both states.
    if (has_filters) {
      style.text = ImVec4(1, 1, 1, 1);
      style.fill = accent_color();
    }
    return style;
  }();
  const ButtonStyle clear_style = toolbar_button(danger_color(), ImVec2(80, 24));
  const ButtonStyle export_style = toolbar_button(secondary_text_color(), ImVec2(64, 24));
  // Made once, so that the text measured for the width is the text drawn at the end.
  const std::string count = format_text(text::kItemCount, app.results.size());

  // Placed from the right edge leftward; drawn left to right.
  const float gap = 6;
  // This sum must list the same pieces, styles and conditions as the drawing below; a button added
  // in one place only would move the row's end away from `right`. With filters and results there
  // are four pieces and three gaps, 18 in all.
  float width = styled_button_width(ctx, text::kFilterButton.get(), filter_style);
  if (has_filters) width += gap + styled_button_width(ctx, text::kClearFilters.get(), clear_style);
  if (!app.results.empty()) {
    width += gap + styled_button_width(ctx, text::kExportMenu.get(), export_style) + gap + text_width(ctx, count, 12);
  }
  align_right(width, right);

  if (styled_button(ctx, text::kFilterButton.get(), filter_style, "filter_button")) {
    // The window edits the pending copies, so they are refilled from the applied filters at each
    // opening; otherwise abandoned choices could reappear.
    app.pending_file_type = app.filter_file_type;
    app.pending_size_range = app.size_range;
    app.pending_time_range = app.time_range;
    app.show_filter_window = true;
  }
  ctx.note_item("filter_button");
  tooltip(text::kFilterButtonTip);

  if (has_filters) {
    ImGui::SameLine(0, gap);
    if (styled_button(ctx, text::kClearFilters.get(), clear_style, "clear_filters")) {
      // All three filters are reset before the search starts, so it cannot begin with old ones.
      // `has_filters` is the caller's value and stays true for the rest of this call.
      app.filter_file_type = std::string(kAllFileTypes);
      app.size_range = SizeRange::kAny;
      app.time_range = ModifiedRange::kAny;
      app.start_search();
    }
    ctx.note_item("clear_filters");
    tooltip(text::kClearFiltersTip);
  }

  if (!app.results.empty()) {
    ImGui::SameLine(0, gap);
    if (styled_button(ctx, text::kExportMenu.get(), export_style, "export_button")) ImGui::OpenPopup("##export_menu");
    ctx.note_item("export_button");
    // Runs whether or not the button was clicked, because an open popup must be submitted again
    // each frame. The name must match OpenPopup's, and EndPopup is due only when this returns
    // true.
    if (ImGui::BeginPopup("##export_menu")) {
      draw_export_menu(app);
      ImGui::EndPopup();
    }
    ImGui::SameLine(0, gap);
    const float row_height = 24;
    // Lowers the 12-high text by 6 to centre it in the 24-high row.
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + (row_height - 12) / 2);
    label(ctx, count, 12, accent_color());
    ctx.note_item("results_count:" + std::to_string(app.results.size()));
  }
}

void draw_results_header_row(bool has_filters, App& app) {
  const toolkit::Context& ctx = app.ctx;
  // Taken before anything is drawn, while the cursor is still at the row's left end. This is a
  // screen coordinate, whereas `top` is relative to the window; the two must not be mixed.
  const float right = ImGui::GetCursorScreenPos().x + available_width();
  const float top = ImGui::GetCursorPosY();
  const float row_height = 24;
  ImGui::SetCursorPosY(top + (row_height - 12) / 2);
  label(ctx, text::kSearchResults.get(), 12, hint_color());
  if (has_filters) {
    ImGui::SameLine(0, 6);
    // Offsets are counted from `top`, not from the previous label: 7 for this 10-high text, 6 for
    // the heading.
    ImGui::SetCursorPosY(top + (row_height - 10) / 2);
    label(ctx, filter_summary(app.filter_file_type, app.size_range, app.time_range), 10, accent_color());
    ctx.note_item("filter_summary");
  }
  ImGui::SameLine();
  // Back to the row's top, or the 24-high buttons would start at the height of the centred labels.
  ImGui::SetCursorPosY(top);
  draw_results_toolbar(has_filters, app, right);
}

}  // namespace nimbat::app
