// When the window runs a frame and when it shows one.
//
// The event loop wakes for input, for a repaint request that falls due and
// at least every 100 ms, when it asks the application whether a worker has
// sent anything. Most wake-ups find nothing: then no frame runs. A frame
// runs on
//   - input (any window event),
//   - a worker's message (the application says one is waiting),
//   - a repaint request that fell due (animations, timers the frame set),
//   - a picture that is still settling (below),
//   - a picture that must be shown again (the window was exposed, a font
//     atlas was rebuilt, a texture's pixels changed).
// A frame is presented (rendered and swapped) only when its draw data
// differs from the last presented picture's, or when it must be shown
// again: a picture shown once is never rendered again while it stays the
// same.
//
// Settling. Dear ImGui often shows the effect of an input only in a later
// frame (a window that appears is hidden in its first frame, a popup
// opened in one frame begins in the next, a focus request lands in the
// next one, layouts measure themselves first). So after a frame that took
// input, kSureFollowUps frames follow at once whatever they show, then
// more while the picture changes, up to kSettleFrames in all. Any other
// frame whose picture changed (a worker's message taken, something moving
// by itself: a spinner, a toast) gets the next one kAnimationStep later,
// as long as the picture keeps changing: a worker that streams progress
// is drawn ten times a second, not as fast as frames can be drawn.
//
// Main thread only.
#pragma once

#include <imgui.h>

#include <chrono>
#include <cstdint>
#include <optional>

namespace nimbat::toolkit {

// What the event loop found when it woke.
struct Wake {
  bool input = false;         // window events to take
  bool message = false;       // a worker's message waits (or a worker asked for a frame)
  bool repaint_due = false;   // a repaint request's time has come
};

class FrameSchedule {
 public:
  static constexpr int kSureFollowUps = 2;
  static constexpr int kSettleFrames = 3;
  static constexpr std::chrono::milliseconds kAnimationStep{100};

  // The picture on screen is gone or wrong although the draw data may be
  // the same: the next frame runs and is presented.
  void invalidate() { must_present_ = true; }

  // Whether this wake-up runs a frame.
  bool wants_frame(const Wake& wake) const {
    return wake.input || wake.message || wake.repaint_due || settling_ || must_present_;
  }
  // Whether the loop should not wait before the next frame (a picture
  // settling).
  bool frame_now() const { return settling_ || must_present_; }

  // Whether the frame whose draw data hashes to `picture` is to be rendered
  // and swapped.
  bool should_present(uint64_t picture) const {
    return must_present_ || !presented_ || *presented_ != picture;
  }

  // After a frame: `input` when it took input, `picture` its draw data's
  // hash, `presented` whether it was shown. Returns the delay of the next
  // frame the picture itself needs (an animation step), if any; settling
  // frames are signalled by frame_now.
  std::optional<std::chrono::milliseconds> frame_done(bool input, uint64_t picture, bool presented);

 private:
  std::optional<uint64_t> presented_;
  std::optional<uint64_t> last_;
  bool must_present_ = true;  // nothing is on screen yet
  bool settling_ = false;
  int follow_ups_ = 0;  // frames run since the last input
};

// A hash of everything a frame's draw data draws: per list the vertices,
// indices and commands (clip rectangle, texture, offsets, counts), and the
// display's position, size and scale. Equal pictures hash equal; a
// changed one differs but for 64-bit collisions.
uint64_t hash_draw_data(const ImDrawData& data);

// Seconds until the text cursor of the active text field next shows or
// hides (Dear ImGui blinks it: shown 0.8 s of every 1.2 s, and steadily
// for a while after each edit), from its blink clock `cursor_anim`.
double caret_flip_in(float cursor_anim);

}  // namespace nimbat::toolkit
