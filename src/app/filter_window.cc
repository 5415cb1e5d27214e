// The filter window's body and the row layout it shares with the settings
// window: a section heading, and a titled row strip with its widget at the
// right edge.
#include <imgui.h>

#include <algorithm>
#include <array>

#include "src/app/panels.h"
#include "src/app/search_texts.h"
#include "src/app/theme.h"
#include "src/app/widgets.h"

namespace nimbat::app {

namespace {

void tooltip(const TextPair& text) {
  // This refers to the item submitted last, so it has to be called straight after the widget it
  // explains. The "%s" keeps percent signs in the text from being read as a format.
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", toolkit::drawn_text(std::string(text.get())).c_str());
}

// The order here is the order of the entries in the open list.
constexpr std::array<SizeRange, 5> kSizeRanges = {SizeRange::kAny, SizeRange::kUnder1Mb, SizeRange::kFrom1To10Mb,
                                                  SizeRange::kFrom10To100Mb, SizeRange::kOver100Mb};
constexpr std::array<ModifiedRange, 5> kTimeRanges = {ModifiedRange::kAny, ModifiedRange::kToday,
                                                      ModifiedRange::kLast7Days, ModifiedRange::kLast30Days,
                                                      ModifiedRange::kLastYear};

// A combo box of `width` whose face reads `face`; `entries` runs while its
// list is open.
template <class Entries>
void combo(const toolkit::Context& ctx, const char* id, const std::string& face, Entries entries) {
  FontScope font(ctx, 13);
  // draw_filter_grid subtracts the same 150 to find the left edge, so the two numbers have to
  // change together.
  ImGui::SetNextItemWidth(150);
  ImGui::PushStyleColor(ImGuiCol_Text, text_color());
  const bool open = ImGui::BeginCombo(id, toolkit::drawn_text(face).c_str());
  // Popped whether or not the list is open, so that the style stack stays balanced and the entries
  // do not take this colour from here.
  ImGui::PopStyleColor();
  // Cuts off the leading "##": "##size_range_combo" is noted as "size_range_combo". Each id passed
  // in must therefore start with those two characters.
  ctx.note_item(std::string(id).substr(2));
  if (open) {
    entries();
    // ImGui allows EndCombo only after a BeginCombo that returned true.
    ImGui::EndCombo();
  }
}

}  // namespace

const std::vector<std::string_view>& file_type_options() {
  // These are the stored values, not the shown texts; the first one stands for no choice of type
  // and is compared literally in draw_file_type_combo. The list is static, so the returned
  // reference stays valid.
  static const std::vector<std::string_view> kOptions = {"全部", "pdf",    "word",  "text",   "log",  "csv",
                                                         "json", "markup", "excel", "config", "code", "other"};
  return kOptions;
}

void section_header(const toolkit::Context& ctx, std::string_view icon, std::string_view title) {
  label(ctx, icon, 14, text_color());
  ImGui::SameLine(0, 4);
  label(ctx, title, 13, text_color());
}

void setting_row(const toolkit::Context& ctx, std::string_view title, std::optional<std::string_view> description,
                 float height, const std::function<void(float right, float centre_y)>& widget) {
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const float width = available_width();
  // The strip only senses the pointer: its widget takes the clicks.
  ImGui::Dummy(ImVec2(width, height));
  // The test uses the row's rectangle rather than an item, so the row stays lit while the pointer
  // is over its widget. The flag keeps it lit while a popup, such as an open combo list, blocks
  // the window.
  const bool hovered = ImGui::IsWindowHovered(ImGuiHoveredFlags_AllowWhenBlockedByPopup) &&
                       ImGui::IsMouseHoveringRect(start, ImVec2(start.x + width, start.y + height));
  if (hovered) {
    // Drawn before the labels and the widget, so that it lies behind them.
    ImGui::GetWindowDrawList()->AddRectFilled(start, ImVec2(start.x + width, start.y + height),
                                              ImGui::ColorConvertFloat4ToU32(hover_fill_color()), 8);
  }
  // The Dummy has already moved the layout below the strip. The content is then placed over the
  // strip by hand, and returning to this position at the end makes the next row independent of
  // where the widget left the cursor.
  const ImVec2 after = ImGui::GetCursorScreenPos();
  // Content inset 12 left and right, 4 top and bottom, centred vertically.
  const float inner_top = start.y + 4;
  const float inner_height = height - 8;
  // The height is 26 with a description and 13 without. In a row of 48 the inner height is 40, so
  // a described title starts 4 + (40 - 26) / 2 = 11 below the top edge.
  const float text_height = description ? 13 + 11 + 2 : 13;
  ImGui::SetCursorScreenPos(ImVec2(start.x + 12, inner_top + (inner_height - text_height) / 2));
  ImGui::BeginGroup();
  label(ctx, title, 13, text_color());
  if (description) {
    // ImGui has already added its item spacing below the title; it is taken back and replaced by
    // the 2 counted in `text_height`.
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() - ImGui::GetStyle().ItemSpacing.y + 2);
    label(ctx, *description, 11, hint_color());
  }
  ImGui::EndGroup();
  // The widget gets its right edge and the row's middle, and has to set the cursor itself; in a
  // row of 48 the middle is 24 below the top.
  widget(start.x + width - 12, inner_top + inner_height / 2);
  ImGui::SetCursorScreenPos(after);
}

void draw_file_type_combo(const toolkit::Context& ctx, std::string& pending) {
  const std::string face = pending == "全部" ? std::string(text::kAllTypes.get()) : pending;
  combo(ctx, "##file_type_combo", face, [&] {
    const auto& options = file_type_options();
    for (size_t i = 0; i < options.size(); ++i) {
      // The part from "##" on is not displayed but belongs to the ImGui id, so two types whose
      // translations read the same remain separate entries.
      const std::string label_text = toolkit::drawn_text(translate_label(options[i])) + "##type" + std::to_string(i);
      if (ImGui::Selectable(label_text.c_str(), pending == options[i])) pending = std::string(options[i]);
      // The noted name uses the stored value, so it does not change with the language.
      ctx.note_item("file_type:" + std::string(options[i]));
    }
  });
}

void draw_size_range_combo(const toolkit::Context& ctx, SizeRange& pending) {
  combo(ctx, "##size_range_combo", size_range_label(pending), [&] {
    for (SizeRange range : kSizeRanges) {
      const std::string label_text =
          toolkit::drawn_text(size_range_label(range)) + "##size" + std::to_string(static_cast<int>(range));
      if (ImGui::Selectable(label_text.c_str(), pending == range)) pending = range;
      ctx.note_item("size_range:" + std::to_string(static_cast<int>(range)));
    }
  });
}

void draw_time_range_combo(const toolkit::Context& ctx, ModifiedRange& pending) {
  combo(ctx, "##time_range_combo", time_range_label(pending), [&] {
    for (ModifiedRange range : kTimeRanges) {
      const std::string label_text =
          toolkit::drawn_text(time_range_label(range)) + "##time" + std::to_string(static_cast<int>(range));
      if (ImGui::Selectable(label_text.c_str(), pending == range)) pending = range;
      ctx.note_item("time_range:" + std::to_string(static_cast<int>(range)));
    }
  });
}

void draw_filter_grid(const toolkit::Context& ctx, std::string& file_type, SizeRange& size, ModifiedRange& time) {
  section_header(ctx, "🔎", text::kFilterConditions.get());
  add_space(10);
  // Turns the right edge and middle given by setting_row into the top left corner of a combo 150
  // wide and one frame high.
  auto at_right = [](float right, float centre_y) {
    ImGui::SetCursorScreenPos(ImVec2(right - 150, centre_y - ImGui::GetFrameHeight() / 2));
  };
  setting_row(ctx, text::kFileTypeRow.get(), text::kFileTypeRowHint.get(), 48, [&](float right, float centre_y) {
    at_right(right, centre_y);
    draw_file_type_combo(ctx, file_type);
  });
  add_space(2);
  setting_row(ctx, text::kFileSizeRow.get(), text::kFileSizeRowHint.get(), 48, [&](float right, float centre_y) {
    at_right(right, centre_y);
    draw_size_range_combo(ctx, size);
  });
  add_space(2);
  setting_row(ctx, text::kModifiedRow.get(), text::kModifiedRowHint.get(), 48, [&](float right, float centre_y) {
    at_right(right, centre_y);
    draw_time_range_combo(ctx, time);
  });
  add_space(2);
}

// Choices are written straight into the caller's values as they are made. The three flags are only
// ever set to true here, so the caller has to clear them and to act on them.
void draw_filter_window(const toolkit::Context& ctx, std::string& file_type, SizeRange& size, ModifiedRange& time,
                        bool& reset, bool& apply, bool& cancel) {
  constexpr float kWidth = 380;
  // An item without height that makes the content 380 wide, whatever the texts below need.
  ImGui::Dummy(ImVec2(kWidth, 0));
  hint_label(ctx, text::kFilterHint.get());
  add_space(12);
  {
    // The braces end the lifetime of `group` before the space below it is added.
    Framed group({14, 14, 12, 12}, page_color(), border_color(), 10, kWidth);
    draw_filter_grid(ctx, file_type, size, time);
  }
  add_space(12);
  add_space(8);
  {
    const ImVec2 p = ImGui::GetCursorScreenPos();
    // A line put on the draw list takes up no room in the layout; the Dummy after it reserves its
    // one pixel.
    ImGui::GetWindowDrawList()->AddLine(p, ImVec2(p.x + kWidth, p.y), ImGui::ColorConvertFloat4ToU32(border_color()));
    ImGui::Dummy(ImVec2(kWidth, 1));
  }
  add_space(10);

  const ButtonStyle reset_style = secondary_button_style(12, secondary_text_color(), ImVec2(64, 28));
  // Read before the first button moves the cursor, because the right edge of the button row is
  // measured from here.
  const float left = ImGui::GetCursorScreenPos().x;
  if (styled_button(ctx, text::kReset.get(), reset_style, "filter_reset")) reset = true;
  ctx.note_item("filter_reset");
  tooltip(text::kResetTip);

  ButtonStyle apply_style;
  apply_style.text_size = 12;
  apply_style.text = ImVec4(1, 1, 1, 1);
  apply_style.fill = accent_color();
  apply_style.outline = border_color();
  apply_style.rounding = 5;
  apply_style.min_size = ImVec2(72, 28);
  // Copied from the Reset style, so a change to that one reaches Cancel too, except for the text
  // colour and the minimum size.
  ButtonStyle cancel_style = reset_style;
  cancel_style.text = text_color();
  cancel_style.min_size = ImVec2(72, 28);
  const float apply_width = styled_button_width(ctx, text::kApply.get(), apply_style);
  const float cancel_width = styled_button_width(ctx, text::kCancel.get(), cancel_style);
  // The widths are needed before anything is drawn: two buttons of 72 with the gap take 72 + 8 +
  // 72 = 152, and the pair should end at left + 380. The 8 must equal the SameLine gap below.
  align_right(cancel_width + 8 + apply_width, left + kWidth);
  if (styled_button(ctx, text::kCancel.get(), cancel_style, "filter_cancel")) cancel = true;
  ctx.note_item("filter_cancel");
  ImGui::SameLine(0, 8);
  if (styled_button(ctx, text::kApply.get(), apply_style, "filter_apply")) apply = true;
  ctx.note_item("filter_apply");
}

}  // namespace nimbat::app
