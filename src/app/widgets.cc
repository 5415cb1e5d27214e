/*
 * Wraps ImGui calls into text, button and framed-region helpers. Text goes through
 * toolkit::drawn_text() both when measured and when drawn, so widths computed ahead match what
 * appears. Framed regions share one stack of right edges: opening pushes an edge, closing pops it,
 * and available_width() reads the innermost. Regions must therefore close in reverse order of
 * opening, as nested scopes do, and in the window that was current when they opened.
 */
#include "src/app/widgets.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "src/app/theme.h"

namespace nimbat::app {

FontScope::FontScope(const toolkit::Context& ctx, float size) {
  // Without a font for the size the current one stays in force, and `pushed_` keeps the destructor
  // from popping a font that wasn't pushed.
  if (ImFont* font = ctx.font(size)) {
    ImGui::PushFont(font);
    pushed_ = true;
  }
}

FontScope::~FontScope() {
  if (pushed_) ImGui::PopFont();
}

void add_space(float points) { ImGui::SetCursorPosY(ImGui::GetCursorPosY() + points); }

void label(const toolkit::Context& ctx, std::string_view text, float size, ImVec4 colour) {
  FontScope font(ctx, size);
  ImGui::PushStyleColor(ImGuiCol_Text, colour);
  std::string storage;
  const std::string_view drawn = toolkit::drawn_text(text, storage);
  ImGui::TextUnformatted(drawn.data(), drawn.data() + drawn.size());
  ImGui::PopStyleColor();
}

void hint_label(const toolkit::Context& ctx, std::string_view text) { label(ctx, text, 11, hint_color()); }

float text_width(const toolkit::Context& ctx, std::string_view text, float size) {
  FontScope font(ctx, size);
  std::string storage;
  const std::string_view drawn = toolkit::drawn_text(text, storage);
  return ImGui::CalcTextSize(drawn.data(), drawn.data() + drawn.size()).x;
}

float styled_button_width(const toolkit::Context& ctx, std::string_view text, const ButtonStyle& style) {
  // The same sum as in styled_button(), so a caller can place a button before drawing it; the two
  // must change together.
  return std::max(style.min_size.x, text_width(ctx, text, style.text_size) + ImGui::GetStyle().FramePadding.x * 2);
}

ButtonStyle secondary_button_style(float text_size, ImVec4 text, ImVec2 min_size, float rounding, bool enabled) {
  ButtonStyle style;
  style.text_size = text_size;
  style.text = text;
  style.fill = secondary_fill_color();
  style.outline = border_color();
  style.rounding = rounding;
  style.min_size = min_size;
  style.enabled = enabled;
  return style;
}

bool styled_button(const toolkit::Context& ctx, std::string_view text, const ButtonStyle& style, std::string_view id) {
  FontScope font(ctx, style.text_size);
  std::string storage;
  const std::string_view drawn = toolkit::drawn_text(text, storage);
  const ImVec2 text_size = ImGui::CalcTextSize(drawn.data(), drawn.data() + drawn.size());
  const ImVec2 padding = ImGui::GetStyle().FramePadding;
  const ImVec2 size(std::max(style.min_size.x, text_size.x + padding.x * 2),
                    std::max(style.min_size.y, text_size.y + padding.y * 2));
  ImGui::PushStyleColor(ImGuiCol_Text, style.text);
  ImGui::PushStyleColor(ImGuiCol_Button, style.fill);
  // Hovering and pressing keep the plain fill, leaving the outline drawn below to show the hover.
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, style.fill);
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, style.fill);
  ImGui::PushStyleColor(ImGuiCol_Border, style.outline.value_or(ImVec4(0, 0, 0, 0)));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, style.rounding);
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, style.outline ? 1.f : 0.f);
  if (!style.enabled) ImGui::BeginDisabled();
  // The visible text is drawn by the button; the id part after "##" keeps
  // the widget's identity when the language changes.
  std::string widget_label(drawn);
  widget_label += "##";
  widget_label += id.empty() ? text : id;
  const bool clicked = ImGui::Button(widget_label.c_str(), size);
  // This asks about the last item, so nothing may be submitted between the button and this test.
  if (style.enabled && ImGui::IsItemHovered()) {
    // Hover shows as a stronger outline.
    ImGui::GetWindowDrawList()->AddRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax(),
                                        ImGui::ColorConvertFloat4ToU32(text_color()), style.rounding, 0, 1);
  }
  if (!style.enabled) ImGui::EndDisabled();
  ImGui::PopStyleVar(2);
  ImGui::PopStyleColor(5);
  return clicked;
}

namespace {
// The content right edges of the regions being drawn, innermost last: a
// region inside another one ends at the outer one's margin.
std::vector<float> g_open_regions;
}  // namespace

float available_width() {
  const float x = ImGui::GetCursorScreenPos().x;
  // At least 1, as ImGui gives zero and negative sizes special meanings: an edge at 400 with the
  // cursor at 410 gives 1, not -10.
  if (!g_open_regions.empty()) return std::max(g_open_regions.back() - x, 1.f);
  return std::max(ImGui::GetContentRegionAvail().x, 1.f);
}

Framed::Framed(Margin margin, std::optional<ImVec4> fill, std::optional<ImVec4> outline, float rounding,
               std::optional<float> width)
    : margin_(margin), fill_(fill), outline_(outline), rounding_(rounding) {
  start_ = ImGui::GetCursorScreenPos();
  // Read before this region's own edge is pushed, so a nested region measures against the outer
  // one.
  width_ = width.value_or(available_width());
  content_right_ = start_.x + width_ - margin_.right;
  // The background's size is known only after the content is drawn. Content therefore goes to
  // channel 1, and end() paints the background into channel 0, which the merge puts underneath.
  splitter_.Split(ImGui::GetWindowDrawList(), 2);
  splitter_.SetCurrentChannel(ImGui::GetWindowDrawList(), 1);
  ImGui::SetCursorScreenPos(ImVec2(start_.x + margin_.left, start_.y + margin_.top));
  ImGui::BeginGroup();
  g_open_regions.push_back(content_right_);
}

void Framed::end() {
  // A second pass would pop another region's edge and end a group that is no longer open.
  if (ended_) return;
  ended_ = true;
  g_open_regions.pop_back();
  ImGui::EndGroup();
  const ImVec2 content_max = ImGui::GetItemRectMax();
  // Content wider than the region pushes the right edge out; without content the height is the top
  // plus the bottom margin.
  rect_ = ImRect(start_, ImVec2(std::max(start_.x + width_, content_max.x + margin_.right),
                                std::max(content_max.y, start_.y + margin_.top) + margin_.bottom));
  ImDrawList* draw = ImGui::GetWindowDrawList();
  splitter_.SetCurrentChannel(draw, 0);
  if (fill_) draw->AddRectFilled(rect_.Min, rect_.Max, ImGui::ColorConvertFloat4ToU32(*fill_), rounding_);
  if (outline_) draw->AddRect(rect_.Min, rect_.Max, ImGui::ColorConvertFloat4ToU32(*outline_), rounding_, 0, 1);
  splitter_.Merge(draw);
  // Submits the whole region as one item from its start, so the layout moves past its margins too.
  ImGui::SetCursorScreenPos(start_);
  ImGui::Dummy(rect_.GetSize());
}

Framed::~Framed() { end(); }

void spinner(float size, ImVec4 colour) {
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(size, size));
  // Half of the 2-point stroke lies outside the radius: at size 16, 7 + 1 = 8 just fits the
  // square.
  const float radius = size / 2 - 1;
  const ImVec2 centre(pos.x + size / 2, pos.y + size / 2);
  // At 6 radians a second a turn takes about 1.05 s. No frame is requested here, so the arc moves
  // only as frames are drawn.
  const float start = static_cast<float>(ImGui::GetTime()) * 6.f;
  ImDrawList* draw = ImGui::GetWindowDrawList();
  draw->PathArcTo(centre, radius, start, start + 4.2f, 20);
  draw->PathStroke(ImGui::ColorConvertFloat4ToU32(colour), 0, 2);
}

void align_right(float item_width, float right) {
  ImGui::SameLine();
  const float x = right - item_width;
  // Moves right only: with `right` at 400 and an item 60 wide, x is 340, but a cursor already at
  // 350 stays there and the item ends at 410.
  if (x > ImGui::GetCursorScreenPos().x) ImGui::SetCursorScreenPos(ImVec2(x, ImGui::GetCursorScreenPos().y));
}

}  // namespace nimbat::app
