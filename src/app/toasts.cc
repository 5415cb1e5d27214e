/*
 * Ages, places and paints the toast cards from a list the caller owns, newest last. A toast's age,
 * the input time minus its creation time, and its kind decide opacity, slide and bar length, so no
 * animation state is kept. Each frame drops expired toasts, requests the next frame, lays out the
 * cards and then paints them. Cards refer to toasts by index, so the list must not change between
 * layout and painting.
 */
#include "src/app/toasts.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

#include "src/app/theme.h"

namespace nimbat::app {

namespace {

// A faded card stays in the list this long, still holding its place in the stack, before the cards
// above it move down.
constexpr double kKeptExtra = 0.4;
constexpr double kFadeTime = 0.3;
constexpr double kSlideTime = 0.2;
constexpr float kSlideDistance = 44;
constexpr float kMaxCardWidth = 340;
constexpr float kEdgeDistance = 20;
constexpr float kCardGap = 8;
constexpr float kMessageSize = 13;
constexpr float kIconSize = 16;

float snap(float v) { return std::round(v * 32.f) / 32.f; }

ImU32 at_alpha(ImVec4 colour, uint8_t alpha) { return ImGui::ColorConvertFloat4ToU32(with_alpha(colour, alpha)); }

}  // namespace

double toast_visible_time(ToastKind kind) {
  switch (kind) {
    case ToastKind::kInfo:
    case ToastKind::kSuccess:
      return 3.0;
    case ToastKind::kWarning:
      return 4.5;
    case ToastKind::kError:
      return 6.0;
  }
  return 3.0;
}

double toast_kept_time(ToastKind kind) { return toast_visible_time(kind) + kKeptExtra; }

std::string_view toast_icon(ToastKind kind) {
  switch (kind) {
    case ToastKind::kInfo:
      return "ℹ️";
    case ToastKind::kSuccess:
      return "✅";
    case ToastKind::kWarning:
      return "⚠️";
    case ToastKind::kError:
      return "❌";
  }
  return "ℹ️";
}

ImVec4 toast_accent(ToastKind kind) {
  switch (kind) {
    case ToastKind::kInfo:
      return themed(0x60A5FA, 0x2563EB);
    case ToastKind::kSuccess:
      return themed(0x34D399, 0x047857);
    case ToastKind::kWarning:
      return themed(0xFBBF24, 0xB45309);
    case ToastKind::kError:
      return themed(0xF87171, 0xB91C1C);
  }
  return accent_color();
}

uint8_t toast_alpha(double age, double life) {
  if (age <= life - kFadeTime) return 255;
  // The lower bound matters because a toast outlives its visible time: at age 4.8 of 4.5, an
  // unclamped -1 would square to 1 and show the card opaque again. At age 2.9 of 3.0, t is 1/3 and
  // 255 / 9 = 28.3 is truncated to 28.
  const double t = std::clamp((life - age) / kFadeTime, 0.0, 1.0);
  return static_cast<uint8_t>(255.0 * std::min(t * t, 1.0));
}

float toast_slide_offset(double age) {
  // Linear: at 0.05 s a quarter of the way is done and 44 * 0.75 = 33 remain.
  return kSlideDistance * static_cast<float>(1.0 - std::min(age / kSlideTime, 1.0));
}

float toast_time_fraction(double age, double life) {
  return static_cast<float>(std::clamp(std::max(life - age, 0.0) / life, 0.0, 1.0));
}

void expire_toasts(std::vector<Toast>& toasts, double now) {
  // A toast whose age equals its kept time goes too. The negated test also drops one whose age is
  // not a number, since `>` is false for it.
  std::erase_if(toasts, [now](const Toast& toast) { return !(toast_kept_time(toast.kind) > now - toast.created); });
}

std::vector<ToastCard> layout_toasts(const std::vector<Toast>& toasts, double now, ImVec2 screen_min,
                                     ImVec2 screen_max,
                                     const std::function<float(const std::string&, float)>& text_height) {
  std::vector<ToastCard> cards;
  const float left = snap(screen_min.x);
  const float right = snap(screen_max.x);
  float bottom = snap(screen_max.y) - kEdgeDistance;
  const float width = std::min(right - left - 2 * kEdgeDistance, kMaxCardWidth);
  const float card_left = right - kEdgeDistance - width;
  // The text starts 36 in from the card's left edge and leaves 14 free on the right. draw_toasts()
  // must wrap at the same width, or the measured height would not fit the drawn text.
  const float wrap = width - 50;
  for (size_t shown = 0; shown < std::min(toasts.size(), kMaxToastsShown); ++shown) {
    // Counts back from the newest toast; an empty list never enters the loop, so the subtraction
    // can't wrap around.
    const size_t index = toasts.size() - 1 - shown;
    const Toast& toast = toasts[index];
    const double age = now - toast.created;
    const double life = toast_visible_time(toast.kind);
    ToastCard card;
    card.index = index;
    card.alpha = toast_alpha(age, life);
    card.text_height = text_height(toast.message, wrap);
    const float height = std::max(card.text_height + 18, 44.f);
    const float offset = toast_slide_offset(age);
    // The slide moves a card sideways only, so the cards stacked above don't depend on it.
    card.min = ImVec2(card_left + offset, bottom - height);
    card.max = ImVec2(card_left + offset + width, bottom);
    cards.push_back(card);
    bottom -= height + kCardGap;
  }
  return cards;
}

void draw_toasts(std::vector<Toast>& toasts, const toolkit::Context& ctx) {
  const double now = ctx.input_time();
  expire_toasts(toasts, now);
  if (toasts.empty()) return;
  // The cards move while any is kept (slide, time bar, fade): a frame every
  // 100 ms, and one when the next toast is due to leave the list.
  double next_expiry = toast_kept_time(toasts.front().kind) - (now - toasts.front().created);
  for (const Toast& toast : toasts) {
    next_expiry = std::min(next_expiry, toast_kept_time(toast.kind) - (now - toast.created));
  }
  // Rounded up plus one millisecond, so that the frame comes after the expiry and not just before
  // it: 0.0424 s left gives 43 + 1 = 44 ms.
  const auto expiry_ms = static_cast<int64_t>(std::ceil(std::max(next_expiry, 0.0) * 1000)) + 1;
  ctx.request_repaint_after(std::chrono::milliseconds(std::min<int64_t>(expiry_ms, 100)));

  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  ImFont* message_font = ctx.font(kMessageSize);
  ImFont* icon_font = ctx.font(kIconSize);
  if (!message_font) message_font = ImGui::GetFont();
  if (!icon_font) icon_font = ImGui::GetFont();
  const auto cards = layout_toasts(
      toasts, now, viewport->Pos, ImVec2(viewport->Pos.x + viewport->Size.x, viewport->Pos.y + viewport->Size.y),
      [&](const std::string& message, float wrap) {
        // Uses the same font, size and text conversion as the drawing below, which centres the
        // message by this height.
        std::string storage;
        const std::string_view drawn = toolkit::drawn_text(message, storage, message_font);
        return message_font->CalcTextSizeA(kMessageSize, FLT_MAX, wrap, drawn.data(), drawn.data() + drawn.size()).y;
      });

  ImDrawList* draw = ImGui::GetForegroundDrawList();
  draw->PushClipRect(viewport->WorkPos,
                     ImVec2(viewport->WorkPos.x + viewport->WorkSize.x, viewport->WorkPos.y + viewport->WorkSize.y));
  const ImVec4 fill = raised_color();
  const ImVec4 text = text_color();
  for (const ToastCard& card : cards) {
    const Toast& toast = toasts[card.index];
    const double age = now - toast.created;
    const double life = toast_visible_time(toast.kind);
    const ImVec4 accent = toast_accent(toast.kind);
    const uint8_t alpha = card.alpha;
    const float x0 = card.min.x;
    const float y0 = card.min.y;
    const float x1 = card.max.x;
    const float y1 = card.max.y;
    const float middle = (y0 + y1) / 2;
    const float width = x1 - x0;

    // Window tests find each card here, wherever newer cards pushed it.
    static constexpr std::array<std::string_view, 4> kKindNames = {"info", "success", "warning", "error"};
    // The names are indexed by the enum's value and must keep its order. The number is the list
    // position, so it drops when older toasts expire: "toast:error:2" can become "toast:error:1".
    ctx.note_rect(std::string("toast:") + std::string(kKindNames[static_cast<size_t>(toast.kind)]) + ":" +
                      std::to_string(card.index),
                  card.min, card.max);
    draw->AddRectFilled(card.min, card.max, at_alpha(fill, alpha), 8);
    draw->AddRect(card.min, card.max, at_alpha(accent, alpha), 8, 0, 1);
    draw->AddRectFilled(ImVec2(x0, y0), ImVec2(x0 + 3, y1), at_alpha(accent, alpha), 2);
    std::string icon_storage;
    const std::string_view icon = toolkit::drawn_text(toast_icon(toast.kind), icon_storage, icon_font);
    draw->AddText(icon_font, kIconSize, ImVec2(x0 + 14, middle - 10), at_alpha(text, alpha), icon.data(),
                  icon.data() + icon.size());
    std::string message_storage;
    const std::string_view message = toolkit::drawn_text(toast.message, message_storage, message_font);
    draw->AddText(message_font, kMessageSize, ImVec2(x0 + 36, middle - card.text_height / 2), at_alpha(text, alpha),
                  message.data(), message.data() + message.size(), width - 50);
    const float f = toast_time_fraction(age, life);
    // Inset by 4 on both sides: at half time, a card 340 wide has a bar of 332 * 0.5 = 166.
    draw->AddRectFilled(ImVec2(x0 + 4, y1 - 3), ImVec2(x0 + 4 + (width - 8) * f, y1 - 1), at_alpha(accent, alpha), 1);
  }
  draw->PopClipRect();
}

}  // namespace nimbat::app
