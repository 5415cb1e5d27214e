#include "src/main/frame_schedule.h"

#include <bit>
#include <cmath>
#include <cstring>

namespace nimbat::toolkit {

std::optional<std::chrono::milliseconds> FrameSchedule::frame_done(bool input, uint64_t picture, bool presented) {
  const bool changed = !last_ || *last_ != picture;
  last_ = picture;
  if (presented) {
    presented_ = picture;
    must_present_ = false;
  }
  if (input) {
    settling_ = true;
    follow_ups_ = 0;
    return std::nullopt;
  }
  if (settling_) {
    ++follow_ups_;
    if (follow_ups_ < kSureFollowUps || (changed && follow_ups_ < kSettleFrames)) return std::nullopt;
    settling_ = false;
  }
  if (changed) return kAnimationStep;
  return std::nullopt;
}

namespace {

// Each step is a bijection of the state for a given word and of the word
// for a given state, so a picture that differs in one word always hashes
// differently.
class PictureHash {
 public:
  void add(uint64_t word) {
    state_ ^= word * 0x9E3779B97F4A7C15ull;
    state_ = std::rotl(state_, 29) * 0xBF58476D1CE4E5B9ull;
  }
  void add_bytes(const void* data, size_t size) {
    add(size);
    const auto* bytes = static_cast<const unsigned char*>(data);
    size_t i = 0;
    for (; i + 8 <= size; i += 8) {
      uint64_t word;
      std::memcpy(&word, bytes + i, 8);
      add(word);
    }
    if (i < size) {
      uint64_t word = 0;
      std::memcpy(&word, bytes + i, size - i);
      add(word);
    }
  }
  void add_float(float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    add(bits);
  }
  void add_vec2(ImVec2 v) {
    add_float(v.x);
    add_float(v.y);
  }
  uint64_t value() const { return state_ ^ (state_ >> 31); }

 private:
  uint64_t state_ = 0x6A09E667F3BCC909ull;
};

}  // namespace

uint64_t hash_draw_data(const ImDrawData& data) {
  PictureHash hash;
  hash.add_vec2(data.DisplayPos);
  hash.add_vec2(data.DisplaySize);
  hash.add_vec2(data.FramebufferScale);
  hash.add(static_cast<uint64_t>(data.CmdListsCount));
  for (int n = 0; n < data.CmdListsCount; ++n) {
    const ImDrawList& list = *data.CmdLists[n];
    hash.add_bytes(list.VtxBuffer.Data, static_cast<size_t>(list.VtxBuffer.Size) * sizeof(ImDrawVert));
    hash.add_bytes(list.IdxBuffer.Data, static_cast<size_t>(list.IdxBuffer.Size) * sizeof(ImDrawIdx));
    hash.add(static_cast<uint64_t>(list.CmdBuffer.Size));
    for (const ImDrawCmd& cmd : list.CmdBuffer) {
      hash.add_float(cmd.ClipRect.x);
      hash.add_float(cmd.ClipRect.y);
      hash.add_float(cmd.ClipRect.z);
      hash.add_float(cmd.ClipRect.w);
      hash.add(reinterpret_cast<uintptr_t>(cmd.TextureId));
      hash.add(cmd.VtxOffset);
      hash.add(cmd.IdxOffset);
      hash.add(cmd.ElemCount);
      hash.add(reinterpret_cast<uintptr_t>(cmd.UserCallback));
      hash.add(reinterpret_cast<uintptr_t>(cmd.UserCallbackData));
    }
  }
  return hash.value();
}

double caret_flip_in(float cursor_anim) {
  // In single precision, as Dear ImGui decides: shown while the clock is at
  // or below zero (just after an edit), then for the first 0.8 s of every
  // 1.2 s.
  constexpr float kPeriod = 1.2f;
  constexpr float kShown = 0.8f;
  if (cursor_anim <= 0) return kShown - cursor_anim;
  const float t = std::fmod(cursor_anim, kPeriod);
  return t <= kShown ? kShown - t : kPeriod - t;
}

}  // namespace nimbat::toolkit
