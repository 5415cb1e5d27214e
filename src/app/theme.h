// The two themes of the main window, chosen by UI_THEME, and the colours
// that recur across it. Every colour is a pair, picked where it is used.
#pragma once

#include <imgui.h>

#include <cstdint>

#include "src/main/toolkit.h"

namespace nimbat::app {

// An opaque colour from its 0xRRGGBB value.
ImVec4 rgb(uint32_t hex, float alpha = 1.f);
// The dark member when UI_THEME is 1, else the light one.
ImVec4 themed(uint32_t dark, uint32_t light);

inline ImVec4 text_color() { return themed(0xE2E8F0, 0x0F172A); }
inline ImVec4 hint_color() { return themed(0x949CAC, 0x4B5563); }
inline ImVec4 page_color() { return themed(0x16181E, 0xF5F7FA); }
inline ImVec4 raised_color() { return themed(0x1F222A, 0xFFFFFF); }
inline ImVec4 border_color() { return themed(0x3E4350, 0xC8CFDA); }
inline ImVec4 accent_color() { return themed(0x60A5FA, 0x2563EB); }
inline ImVec4 on_accent_color() { return themed(0x0F172A, 0xFFFFFF); }
inline ImVec4 secondary_text_color() { return themed(0xC2C8D4, 0x374151); }
inline ImVec4 secondary_fill_color() { return themed(0x2C303A, 0xE8ECF2); }
inline ImVec4 hover_fill_color() { return themed(0x363C4C, 0xDBEAFE); }
inline ImVec4 danger_color() { return themed(0xF87171, 0xB91C1C); }

// The toolkit blends straight (not premultiplied) alpha: a colour "at alpha
// a" keeps its red, green and blue and takes a / 255 as its alpha.
inline ImVec4 with_alpha(ImVec4 colour, uint8_t alpha) { return ImVec4(colour.x, colour.y, colour.z, alpha / 255.f); }

// A colour given as premultiplied red, green, blue and alpha bytes, in the
// toolkit's straight alpha: each channel divided by the alpha, so that the
// toolkit's blend (colour × alpha + background × (1 − alpha)) paints what
// the premultiplied bytes mean. Alpha 0 is transparent black; a channel
// above the alpha (no premultiplied value) is capped at full.
ImVec4 from_premultiplied(uint8_t r, uint8_t g, uint8_t b, uint8_t a);
struct PremultipliedRgba {
  uint8_t r, g, b, a;
};
// The dark member when UI_THEME is 1, else the light one, converted.
ImVec4 themed_premultiplied(PremultipliedRgba dark, PremultipliedRgba light);

// Installs the dark or the light visuals (by UI_THEME) with the
// application's palette, text sizes and spacing.
void apply_theme(const toolkit::Context& ctx);

}  // namespace nimbat::app
