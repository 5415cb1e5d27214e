// The settings window's body: the heading and four cards in a scroll area,
// Appearance (language and theme, applied at once), Search (results per
// page), Logs (the level written to "app_config.toml") and About (the web
// site and the developer's address).
#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "src/app/launcher.h"
#include "src/app/panels.h"
#include "src/app/search_texts.h"
#include "src/app/texts.h"
#include "src/app/theme.h"
#include "src/app/widgets.h"

namespace nimbat::app {

namespace {

constexpr float kChoiceSize = 12;
constexpr std::string_view kWebsiteName = "nimbat-search.example";
constexpr std::string_view kWebsiteUrl = "https://nimbat-search.example/";
constexpr std::string_view kContactAddress = "support@nimbat-search.example";

// The minimum height of 28 is tied to choice_buttons, which places a button's top 14 above the
// row's centre. Change the two together or the buttons sit off centre.
ButtonStyle choice_style(bool selected) {
  ButtonStyle style;
  style.text_size = kChoiceSize;
  style.text = selected ? on_accent_color() : secondary_text_color();
  style.fill = selected ? accent_color() : secondary_fill_color();
  style.outline = selected ? accent_color() : border_color();
  style.rounding = 6;
  style.min_size = ImVec2(72, 28);
  return style;
}

// Choice buttons in table order from the right edge leftward: the first
// value sits at the right. The value clicked, if any.
template <class Value>
std::optional<Value> choice_buttons(const toolkit::Context& ctx, float right, float centre_y,
                                    const std::vector<std::pair<Value, std::string>>& choices,
                                    const std::vector<std::string>& ids, Value current) {
  // A position is a button's left edge, so each width is measured before its button is drawn. With
  // right at 380, a spacing of 8 and buttons 72 wide, the first starts at 308 and the second at
  // 228. ids is read by the index of choices and must be at least as long. Clicking the value
  // already in force returns it as well.
  std::optional<Value> chosen;
  float x = right;
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  for (size_t i = 0; i < choices.size(); ++i) {
    const ButtonStyle style = choice_style(choices[i].first == current);
    x -= styled_button_width(ctx, choices[i].second, style);
    ImGui::SetCursorScreenPos(ImVec2(x, centre_y - 14));
    if (styled_button(ctx, choices[i].second, style, ids[i])) chosen = choices[i].first;
    ctx.note_item(ids[i]);
    x -= spacing;
  }
  return chosen;
}

// A card: group fill, border, a section heading and its rows.
template <class Rows>
void card(const toolkit::Context& ctx, float width, std::string_view icon, const TextPair& title, Rows rows) {
  // The frame lives until card returns, so the header and the rows are drawn within it. rows runs
  // before then too, which is why callers may capture their locals by reference.
  Framed frame({14, 14, 12, 12}, page_color(), border_color(), 10, width);
  section_header(ctx, icon, title.get());
  add_space(10);
  rows();
}

void draw_language_row(App& app, const toolkit::Context& ctx, float right, float centre_y) {
  const Lang lang = ui_is_english() ? Lang::kEn : Lang::kZh;
  // The labels are plain strings, not text pairs, so each language is named in its own script
  // whichever one is in force.
  if (auto chosen = choice_buttons<Lang>(ctx, right, centre_y, {{Lang::kZh, "中文"}, {Lang::kEn, "English"}},
                                         {"lang_zh", "lang_en"}, lang)) {
    // The flag is stored before the title is resolved, since get() reads the language in force;
    // the other way round the title would stay in the old language. Relaxed order makes the store
    // atomic but orders no other memory.
    UI_LANGUAGE.store(*chosen == Lang::kEn ? 1 : 0, std::memory_order_relaxed);
    app.settings.lang = *chosen;
    ctx.set_title(std::string(text::kWindowTitle.get()));
  }
}

void draw_theme_row(App& app, const toolkit::Context& ctx, float right, float centre_y) {
  const ThemeMode theme = ui_is_dark() ? ThemeMode::kDark : ThemeMode::kLight;
  if (auto chosen = choice_buttons<ThemeMode>(ctx, right, centre_y,
                                              {{ThemeMode::kLight, std::string(text::kThemeButtonLight.get())},
                                               {ThemeMode::kDark, std::string(text::kThemeButtonDark.get())}},
                                              {"theme_light", "theme_dark"}, theme)) {
    // apply_theme picks its colours by this flag, so the store has to come first. The two buttons
    // are already drawn by now and take the new colours in the next frame.
    UI_THEME.store(*chosen == ThemeMode::kDark ? 1 : 0, std::memory_order_relaxed);
    app.settings.theme = *chosen;
    apply_theme(ctx);
  }
}

void draw_page_size_field(App& app, const toolkit::Context& ctx, float right, float centre_y) {
  constexpr float kWidth = 120;
  ImGui::SetCursorScreenPos(ImVec2(right - kWidth, centre_y - ImGui::GetFrameHeight() / 2));
  ImGui::SetNextItemWidth(kWidth);
  // The widget edits a copy that is reloaded from the settings each frame and written back only on
  // a change. A double holds whole numbers exactly up to 2^53.
  double value = static_cast<double>(app.settings.page_size);
  const double lowest = kMinPageSize;
  const double highest = kMaxPageSize;
  // The unit becomes part of a printf format, so a percent sign in its text would have to be
  // doubled.
  const std::string format = "%.0f" + std::string(text::kItemsUnit.get());
  // Without AlwaysClamp the limits would hold for dragging, but a number typed into the field
  // could fall outside them.
  if (ImGui::DragScalar("##page_size", ImGuiDataType_Double, &value, 1.0f, &lowest, &highest, format.c_str(),
                        ImGuiSliderFlags_AlwaysClamp)) {
    app.settings.page_size = page_size_of(value);
  }
  ctx.note_item("page_size");
  ctx.note_item("page_size_value:" + std::to_string(app.settings.page_size));
  // An item is active while it is dragged as well as while it is typed in; WantTextInput tells the
  // two apart. IsItemActive asks about the last item submitted, so no other widget may come
  // between the field and this line.
  if (ImGui::IsItemActive() && ImGui::GetIO().WantTextInput) ctx.note_item("page_size_editing");
}

void draw_log_level_combo(App& app, const toolkit::Context& ctx, float right, float centre_y) {
  constexpr float kWidth = 120;
  ImGui::SetCursorScreenPos(ImVec2(right - kWidth, centre_y - ImGui::GetFrameHeight() / 2));
  ImGui::SetNextItemWidth(kWidth);
  const bool open = ImGui::BeginCombo("##log_level", app.settings.log_level.c_str());
  ctx.note_item("log_level");
  // EndCombo may be called only when BeginCombo returned true, so a closed list leaves here.
  if (!open) return;
  for (const char* level : {"trace", "debug", "info", "warn", "error"}) {
    // A current level that is not among these five still shows in the closed box, but no entry is
    // marked as selected.
    const bool clicked = ImGui::Selectable(level, app.settings.log_level == level);
    ctx.note_item(std::string("log_level:") + level);
    if (clicked) app.save_log_level(level);
  }
  ImGui::EndCombo();
}

// The link is an invisible button with the text painted over it through the draw list. The width
// is measured on the same converted string that is painted, so the clickable area and the
// underline match the visible text.
void draw_link(const toolkit::Context& ctx, std::string_view text, const std::string& target, std::string_view id,
               float right, float centre_y) {
  const std::string shown = toolkit::drawn_text(std::string(text) + " →");
  const float width = text_width(ctx, shown, 13);
  // The offset of 7.5 is half the button's height of 15. With centre_y at 100 the area runs from
  // 92.5 to 107.5 and the underline lies at 106.5.
  ImGui::SetCursorScreenPos(ImVec2(right - width, centre_y - 13.f / 2 - 1));
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::InvisibleButton(std::string(id).c_str(), ImVec2(width, 15));
  const bool hovered = ImGui::IsItemHovered();
  // This fires when the mouse button goes down, while the ignored result of InvisibleButton would
  // report its release. Both queries refer to the last item, so they directly follow the button.
  const bool clicked = ImGui::IsItemClicked(ImGuiMouseButton_Left);
  ctx.note_item(id);
  ImDrawList* draw = ImGui::GetWindowDrawList();
  ImGui::GetWindowDrawList()->AddText(ctx.font(13), 13, at, ImGui::ColorConvertFloat4ToU32(accent_color()),
                                      shown.c_str());
  if (hovered) {
    ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    draw->AddLine(ImVec2(at.x, at.y + 14), ImVec2(at.x + width, at.y + 14), ImGui::ColorConvertFloat4ToU32(accent_color()));
    // The target is passed as an argument, not as the format, so percent signs in an address are
    // shown as they are.
    ImGui::SetTooltip("%s", toolkit::drawn_text(target).c_str());
  }
  if (clicked) open_link(target);
}

}  // namespace

// Converting a NaN, a negative number or one too large to an integer is undefined in C++, so those
// cases are settled before the cast. The fraction is dropped: 20.9 gives 20 and 0.5 gives 0.
uint64_t page_size_of(double value) {
  if (std::isnan(value) || value <= 0) return 0;
  // The literal has no exact double and rounds to 2^64, so whatever reaches the cast is below 2^64
  // and fits.
  if (value >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(value);
}

// The window sizes itself to its content: the content has a fixed width.
constexpr float kContentWidth = 400;
// The 20 points left of the content width give the scroll area's scrollbar room beside the cards.
constexpr float kCardWidth = 380;

// Draws into the current window and opens none itself, so the caller must be between ImGui's Begin
// and End. It runs anew for each frame.
void draw_settings_window(App& app, const toolkit::Context& ctx) {
  ImGui::Dummy(ImVec2(kContentWidth, 0));
  // Heading: the icon on a tinted box, the product name and the subtitle.
  {
    // The added 16 is the left and right padding of 8 each. The braces end the frame before
    // SameLine, which continues beside the item finished last.
    Framed icon({8, 8, 8, 8}, with_alpha(accent_color(), 26), std::nullopt, 10, text_width(ctx, "⚙️", 22) + 16);
    label(ctx, "⚙️", 22, text_color());
  }
  ImGui::SameLine(0, 10);
  // The group makes the two labels one item beside the icon; without it the subtitle would start
  // at the window's left edge.
  ImGui::BeginGroup();
  label(ctx, "NimbatSearch", 16, text_color());
  label(ctx, text::kSettingsSubtitle.get(), 11, hint_color());
  ImGui::EndGroup();
  add_space(14);
  {
    const ImVec2 p = ImGui::GetCursorScreenPos();
    ImGui::GetWindowDrawList()->AddLine(p, ImVec2(p.x + kContentWidth, p.y),
                                        ImGui::ColorConvertFloat4ToU32(border_color()));
    // Painting a line does not move the cursor, so this item reserves its space.
    ImGui::Dummy(ImVec2(kContentWidth, 1));
  }
  add_space(12);

  // The cards scroll once they are taller than 420 points.
  static float content_height = 420;
  ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(0, 0, 0, 0));
  ImGui::BeginChild("##settings_scroll", ImVec2(kContentWidth, std::min(content_height, 420.f)), false);
  const float scroll_start = ImGui::GetCursorPosY();
  // Both strings are captured by reference in the rows below and must outlive the card calls. The
  // contact row shows the bare address but opens it with the mailto scheme.
  const std::string website(kWebsiteUrl);
  const std::string contact = "mailto:" + std::string(kContactAddress);

  card(ctx, kCardWidth, "🎨", text::kAppearance, [&] {
    setting_row(ctx, text::kInterfaceLanguage.get(), text::kInterfaceLanguageHint.get(), 48,
                [&](float right, float centre_y) { draw_language_row(app, ctx, right, centre_y); });
    add_space(2);
    setting_row(ctx, text::kThemeRow.get(), text::kThemeRowHint.get(), 48,
                [&](float right, float centre_y) { draw_theme_row(app, ctx, right, centre_y); });
    add_space(2);
  });
  add_space(12);
  card(ctx, kCardWidth, "🔎", text::kSearchSection, [&] {
    setting_row(ctx, text::kResultsPerPage.get(), text::kResultsPerPageHint.get(), 48,
                [&](float right, float centre_y) { draw_page_size_field(app, ctx, right, centre_y); });
    add_space(2);
  });
  add_space(12);
  card(ctx, kCardWidth, "📋", text::kLogsSection, [&] {
    setting_row(ctx, text::kLogLevel.get(), text::kLogLevelHint.get(), 48,
                [&](float right, float centre_y) { draw_log_level_combo(app, ctx, right, centre_y); });
    add_space(2);
  });
  add_space(12);
  card(ctx, kCardWidth, "💡", text::kAboutSection, [&] {
    setting_row(ctx, text::kWebsite.get(), std::nullopt, 40, [&](float right, float centre_y) {
      draw_link(ctx, kWebsiteName, website, "website_link", right, centre_y);
    });
    add_space(2);
    setting_row(ctx, text::kContact.get(), std::nullopt, 40, [&](float right, float centre_y) {
      draw_link(ctx, kContactAddress, contact, "contact_link", right, centre_y);
    });
    add_space(2);
  });
  add_space(12);
  add_space(4);
  // GetCursorPosY includes the scrolled distance, so the difference is the same at any scroll
  // position. It must be taken before EndChild, after which the cursor is the outer window's
  // again.
  content_height = ImGui::GetCursorPosY() - scroll_start;
  ImGui::EndChild();
  ImGui::PopStyleColor();
}

}  // namespace nimbat::app
