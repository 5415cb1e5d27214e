/*
 * Draws the header as one row: icon and two-line title on the left, settings and theme buttons on
 * the right. The row's height is measured from the fonts first, because each item is then centred
 * in it by moving the cursor. The settings button flips the caller's flag; the theme button
 * updates the shared UI_THEME and the settings before the theme is applied.
 */
#include "src/app/panels.h"
#include "src/app/texts.h"
#include "src/app/theme.h"
#include "src/app/widgets.h"

namespace nimbat::app {

void draw_header_title(const toolkit::Context& ctx) {
  // The group makes both lines start at the same left edge, beside the icon, and count as one
  // item.
  ImGui::BeginGroup();
  label(ctx, text::kHeaderTitle.get(), 15, text_color());
  label(ctx, text::kHeaderTagline.get(), 11, hint_color());
  ImGui::EndGroup();
}

namespace {

ButtonStyle header_button_style(float text_size, ImVec2 min_size) {
  return secondary_button_style(text_size, secondary_text_color(), min_size);
}

}  // namespace

void draw_header_panel(const toolkit::Context& ctx, AppSettings& settings, bool& show_settings) {
  const float top = ImGui::GetCursorPosY();
  // The tallest item is the title block: two lines.
  float title_height;
  {
    FontScope title(ctx, 15);
    title_height = ImGui::GetTextLineHeight();
  }
  {
    FontScope tagline(ctx, 11);
    title_height += ImGui::GetStyle().ItemSpacing.y + ImGui::GetTextLineHeight();
  }
  float icon_height;
  {
    FontScope icon(ctx, 22);
    icon_height = ImGui::GetTextLineHeight();
  }
  // The floor of 26 is the buttons' height. With a title block of 34 and an icon of 25 the row is
  // 34, and a button starts (34 - 26) / 2 = 4 points below the top.
  const float row_height = std::max({title_height, icon_height, 26.f});
  const auto centre = [&](float height) { ImGui::SetCursorPosY(top + (row_height - height) / 2); };

  centre(icon_height);
  label(ctx, "🔍", 22, text_color());
  ImGui::SameLine(0, 6 + ImGui::GetStyle().ItemSpacing.x);
  centre(title_height);
  draw_header_title(ctx);

  const bool dark = ui_is_dark();
  const ButtonStyle toggle_style = header_button_style(12, ImVec2(82, 26));
  const ButtonStyle settings_style = header_button_style(13, ImVec2(30, 26));
  const TextPair& toggle_text = dark ? text::kThemeDark : text::kThemeLight;
  // Widths are needed before drawing because the buttons are placed from the right: with the edge
  // at 1000 and widths 82 and 30, the settings button starts at 1000 - 82 - 6 - 30 = 882.
  const float toggle_width = styled_button_width(ctx, toggle_text.get(), toggle_style);
  const float settings_width = styled_button_width(ctx, "⚙️", settings_style);
  const float right = ImGui::GetWindowPos().x + ImGui::GetWindowWidth() - ImGui::GetStyle().WindowPadding.x;

  // Right to left: the theme toggle at the right edge, the settings button
  // 6 points to its left.
  ImGui::SameLine();
  ImGui::SetCursorScreenPos(ImVec2(right - toggle_width - 6 - settings_width, ImGui::GetCursorScreenPos().y));
  centre(26);
  if (styled_button(ctx, "⚙️", settings_style, "settings")) show_settings = !show_settings;
  ctx.note_item("settings_button");
  if (ImGui::IsItemHovered())
    ImGui::SetTooltip("%s", toolkit::drawn_text(std::string(text::kSettingsTooltip.get())).c_str());
  ImGui::SameLine(0, 6);
  centre(26);
  if (styled_button(ctx, toggle_text.get(), toggle_style, "theme_toggle")) {
    // `dark` was read before the click, so this picks the opposite theme, while this frame's label
    // and tooltip keep the old one.
    const uint8_t theme = dark ? 0 : 1;
    UI_THEME.store(theme, std::memory_order_relaxed);
    settings.theme = theme == 1 ? ThemeMode::kDark : ThemeMode::kLight;
    apply_theme(ctx);
  }
  ctx.note_item("theme_toggle");
  if (ImGui::IsItemHovered()) {
    ImGui::SetTooltip(
        "%s", toolkit::drawn_text(std::string((dark ? text::kSwitchToLight : text::kSwitchToDark).get())).c_str());
  }
  // The row's height is the panel's content height.
  ImGui::SetCursorPosY(top + row_height);
}

}  // namespace nimbat::app
