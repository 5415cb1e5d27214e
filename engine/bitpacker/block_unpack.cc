#include "engine/bitpacker/block_unpack.h"

#include <array>
#include <bit>
#include <cstring>
#include <utility>

#include "engine/common/panic.h"

namespace quillon {
namespace {

// One instance per width, so that every word index, shift and mask below is a
// compile-time constant and the 32 steps unroll into straight-line code.
template <uint32_t W>
void unpack32_width(const uint8_t* in, uint32_t* out) {
  if constexpr (W == 0) {
    for (uint32_t i = 0; i < kBlockLen; ++i) out[i] = 0;
  } else {
    constexpr uint32_t kBytes = 4 * W;
    constexpr uint32_t kWords = (kBytes + 7) / 8;
    constexpr uint64_t kMask = (uint64_t{1} << W) - 1;
    // The block is copied into whole words so that no load can run past its
    // last byte, even for odd widths whose block ends mid-word.
    uint64_t words[kWords] = {};
    std::memcpy(words, in, kBytes);
    if constexpr (std::endian::native == std::endian::big) {
      for (auto& w : words) w = __builtin_bswap64(w);
    }
    [&]<uint32_t... I>(std::integer_sequence<uint32_t, I...>) {
      ((out[I] = [&] {
         constexpr uint32_t kBit = I * W;
         constexpr uint32_t kWord = kBit / 64;
         constexpr uint32_t kShift = kBit % 64;
         uint64_t v = words[kWord] >> kShift;
         if constexpr (kShift + W > 64) v |= words[kWord + 1] << (64 - kShift);
         return static_cast<uint32_t>(v & kMask);
       }()),
       ...);
    }(std::make_integer_sequence<uint32_t, kBlockLen>{});
  }
}

using UnpackFn = void (*)(const uint8_t*, uint32_t*);

constexpr auto kUnpackers = []<uint32_t... W>(std::integer_sequence<uint32_t, W...>) {
  return std::array<UnpackFn, sizeof...(W)>{&unpack32_width<W>...};
}(std::make_integer_sequence<uint32_t, 33>{});

}  // namespace

void unpack32(uint8_t num_bits, const uint8_t* in, uint32_t* out) {
  if (num_bits > 32) panic("assertion failed: num_bits <= 32");
  kUnpackers[num_bits](in, out);
}

}  // namespace quillon
