// Decoding 32 bit-packed values at once.
//
// The 32 values occupy the 4 * num_bits bytes at `in` in the same contiguous
// least-significant-bit-first layout as every other bit-packed run: value i
// holds bits [i * num_bits, (i + 1) * num_bits). This is what lets the range
// search decode whole 32-row blocks of a run written value by value.
//
// Thread safety: pure function.
#pragma once

#include <cstdint>

namespace quillon {

inline constexpr uint32_t kBlockLen = 32;

// Decodes the 32 values of width num_bits (0 to 32) stored in the
// 4 * num_bits bytes at `in` into out[0..32). Reads no byte past them.
void unpack32(uint8_t num_bits, const uint8_t* in, uint32_t* out);

}  // namespace quillon
