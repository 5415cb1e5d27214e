/*
 * Cuts a scalar range into pieces until each one can be written as a single byte range per
 * position. Every cut keeps the lower part in hand and pushes the upper part on a stack, so the
 * output comes in increasing order. Surrogates are cut out first, then encoded lengths are
 * separated, then continuation bytes aligned; after a cut the checks start again.
 */
#include "engine/fst/regex/utf8_sequences.h"

#include <utility>

#include "engine/common/utf8.h"

namespace quillon::regex {
namespace {

struct ScalarRange {
  uint32_t start;
  uint32_t end;
};

uint32_t max_scalar_of_len(int n) {
  switch (n) {
    case 1:
      return 0x7F;
    case 2:
      return 0x7FF;
    case 3:
      return 0xFFFF;
    default:
      return 0x10FFFF;
  }
}

}  // namespace

std::vector<Utf8Sequence> utf8_sequences(uint32_t start, uint32_t end) {
  std::vector<Utf8Sequence> out;
  std::vector<ScalarRange> stack = {{start, end}};
  while (!stack.empty()) {
    ScalarRange r = stack.back();
    stack.pop_back();
    while (true) {
      // Leave the surrogates out.
      if (r.start < 0xE000 && r.end > 0xD7FF) {
        stack.push_back({0xE000, r.end});
        r.end = 0xD7FF;
        if (r.start > r.end) break;
        continue;
      }
      // Drops a remainder that is upside down: D900 to DA00 lies among the surrogates and pushes
      // E000 to DA00.
      if (r.start > r.end) break;
      // One encoded length per range.
      bool split = false;
      for (int n = 1; n < 4; ++n) {
        const uint32_t max = max_scalar_of_len(n);
        if (r.start <= max && max < r.end) {
          stack.push_back({max + 1, r.end});
          r.end = max;
          split = true;
          break;
        }
      }
      if (split) continue;
      if (r.end <= 0x7F) {
        Utf8Sequence s;
        s.len = 1;
        s.ranges[0] = {static_cast<uint8_t>(r.start), static_cast<uint8_t>(r.end)};
        out.push_back(s);
        break;
      }
      // Align the range on continuation-byte boundaries.
      for (int n = 1; n < 4; ++n) {
        // The mask covers the last n continuation bytes at 6 bits each: 0x3F, 0xFFF, 0x3FFFF.
        const uint32_t m = (1u << (6 * n)) - 1;
        if ((r.start & ~m) != (r.end & ~m)) {
          // For 0x85 to 0x1FF this keeps 0x85 to 0xBF and pushes 0xC0 to 0x1FF.
          if ((r.start & m) != 0) {
            stack.push_back({(r.start | m) + 1, r.end});
            r.end = r.start | m;
            split = true;
            break;
          }
          // For 0x800 to 0x1010 this keeps 0x800 to 0xFFF and pushes 0x1000 to 0x1010. The
          // subtraction can't wrap, because the end's high bits exceed the start's.
          if ((r.end & m) != m) {
            stack.push_back({r.end & ~m, r.end});
            r.end = (r.end & ~m) - 1;
            split = true;
            break;
          }
        }
      }
      if (split) continue;
      uint8_t a[4], b[4];
      const int n = static_cast<int>(encode_utf8(r.start, a));
      encode_utf8(r.end, b);
      Utf8Sequence s;
      s.len = static_cast<uint8_t>(n);
      // Pairing the bytes is exact only after alignment: behind the first byte that differs, each
      // position spans 80 to BF.
      for (int i = 0; i < n; ++i) s.ranges[i] = {a[i], b[i]};
      out.push_back(s);
      break;
    }
  }
  return out;
}

}  // namespace quillon::regex
