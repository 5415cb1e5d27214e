// Toasts: the short messages stacked in the bottom-right corner that tell
// the user what happened (a job started or ended, input was rejected, an
// operation failed). They take no input and block nothing.
//
// A toast is kept for its kind's visible time plus 0.4 s. While it is among
// the five newest it is drawn as a card that slides in over 0.2 s, shows a
// shrinking time bar and fades out over the last 0.3 s of its visible time.
//
// Includes the toolkit. UI thread only.
#pragma once

#include <imgui.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "src/main/toolkit.h"

namespace nimbat {

enum class ToastKind : uint8_t { kInfo = 0, kSuccess = 1, kWarning = 2, kError = 3 };

struct Toast {
  std::string message;  // in the language in force when it was made
  double created = 0;   // the toolkit's input time, seconds
  ToastKind kind = ToastKind::kInfo;
};

namespace app {

inline constexpr size_t kMaxToastsShown = 5;

// Seconds the toast is drawn for (fade and time bar) and kept in the list.
double toast_visible_time(ToastKind kind);
double toast_kept_time(ToastKind kind);
std::string_view toast_icon(ToastKind kind);
// The kind's accent colour of the theme in force.
ImVec4 toast_accent(ToastKind kind);

// 255 until 0.3 s before the end of `life`, then falling as the square of the
// remaining fraction of those 0.3 s, 0 from `life` on.
uint8_t toast_alpha(double age, double life);
// Points to the right of the resting place: 44 when pushed, 0 after 0.2 s.
float toast_slide_offset(double age);
// The time bar's filled fraction: 1 when pushed, 0 once faded.
float toast_time_fraction(double age, double life);

// Drops the toasts that are older than their kept time, keeping the order.
void expire_toasts(std::vector<Toast>& toasts, double now);

// Where one toast's card goes.
struct ToastCard {
  size_t index = 0;  // into the toast list
  ImVec2 min, max;   // the card, slide offset included
  float text_height = 0;
  uint8_t alpha = 255;
};

// The cards of the newest five toasts, newest first, stacked upward from
// the bottom-right corner of the screen rectangle. `text_height` gives the
// height of a message wrapped at a width.
std::vector<ToastCard> layout_toasts(const std::vector<Toast>& toasts, double now, ImVec2 screen_min,
                                     ImVec2 screen_max, const std::function<float(const std::string&, float)>& text_height);

// Expires the toasts, then draws the cards above everything else, and asks
// for the frames their movement needs.
void draw_toasts(std::vector<Toast>& toasts, const toolkit::Context& ctx);

}  // namespace app
}  // namespace nimbat
