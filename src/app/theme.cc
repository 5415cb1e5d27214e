/*
 * Picks and converts the colours of the dark and light themes and installs them in ImGui. themed
 * chooses at each call, so colours fetched while drawing follow a switch by themselves.
 * apply_theme copies its colours into ImGui's style and must run again after each switch.
 */
#include "src/app/theme.h"

#include <algorithm>

#include "src/main/ui_state.h"

namespace nimbat::app {

ImVec4 rgb(uint32_t hex, float alpha) {
  // 0x60A5FA splits into 96, 165 and 250, giving about 0.38, 0.65 and 0.98.
  return ImVec4(static_cast<float>((hex >> 16) & 0xFF) / 255.f, static_cast<float>((hex >> 8) & 0xFF) / 255.f,
                static_cast<float>(hex & 0xFF) / 255.f, alpha);
}

ImVec4 themed(uint32_t dark, uint32_t light) { return rgb(ui_is_dark() ? dark : light); }

ImVec4 from_premultiplied(uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  // Returns early because the channels are divided by the alpha below.
  if (a == 0) return ImVec4(0, 0, 0, 0);
  const auto straight = [a](uint8_t channel) { return std::min(static_cast<float>(channel) / a, 1.f); };
  return ImVec4(straight(r), straight(g), straight(b), a / 255.f);
}

ImVec4 themed_premultiplied(PremultipliedRgba dark, PremultipliedRgba light) {
  const PremultipliedRgba& c = ui_is_dark() ? dark : light;
  return from_premultiplied(c.r, c.g, c.b, c.a);
}

void apply_theme(const toolkit::Context& ctx) {
  // Starting from a fresh style leaves nothing of the previous theme behind; entries not set below
  // keep ImGui's own values.
  ImGuiStyle style;
  if (ui_is_dark()) {
    ImGui::StyleColorsDark(&style);
  } else {
    ImGui::StyleColorsLight(&style);
  }
  ImVec4* c = style.Colors;
  const ImVec4 accent = accent_color();
  const ImVec4 rest_fill = themed(0x2C303A, 0xE8ECF2);
  const ImVec4 hover_fill = themed(0x363C4C, 0xDBEAFE);
  const ImVec4 extreme = page_color();
  // The accent at alpha 48 of 255.
  const ImVec4 selection = themed_premultiplied({18, 31, 47, 48}, {7, 19, 44, 48});

  c[ImGuiCol_Text] = text_color();
  c[ImGuiCol_TextDisabled] = hint_color();
  c[ImGuiCol_WindowBg] = raised_color();
  c[ImGuiCol_PopupBg] = raised_color();
  c[ImGuiCol_Border] = border_color();
  c[ImGuiCol_FrameBg] = extreme;
  c[ImGuiCol_FrameBgHovered] = hover_fill;
  c[ImGuiCol_FrameBgActive] = hover_fill;
  c[ImGuiCol_TitleBg] = raised_color();
  c[ImGuiCol_TitleBgActive] = raised_color();
  c[ImGuiCol_TitleBgCollapsed] = raised_color();
  c[ImGuiCol_ScrollbarBg] = extreme;
  c[ImGuiCol_Button] = rest_fill;
  c[ImGuiCol_ButtonHovered] = hover_fill;
  c[ImGuiCol_ButtonActive] = accent;
  c[ImGuiCol_Header] = selection;
  c[ImGuiCol_HeaderHovered] = hover_fill;
  c[ImGuiCol_HeaderActive] = accent;
  c[ImGuiCol_CheckMark] = accent;
  c[ImGuiCol_SliderGrab] = accent;
  c[ImGuiCol_SliderGrabActive] = accent;
  c[ImGuiCol_Separator] = hint_color();
  c[ImGuiCol_TableRowBgAlt] = rest_fill;
  c[ImGuiCol_TextSelectedBg] = selection;
  c[ImGuiCol_NavHighlight] = accent;

  style.WindowRounding = 10;
  style.WindowBorderSize = 1;
  style.FrameRounding = 2;
  style.PopupRounding = 6;
  style.ItemSpacing = ImVec2(8, 4);
  style.FramePadding = ImVec2(10, 5);
  style.WindowPadding = ImVec2(12, 12);
  // This replaces the whole style, so any change made to it elsewhere is lost.
  ImGui::GetStyle() = style;
  ctx.set_body_text_size(13);
}

}  // namespace nimbat::app
