// VInt: the engine's variable-length unsigned integer.
//
// 7 data bits per byte, lowest group first; every byte but the last has its
// high bit clear, the last has it set (0x80). Sizes: 1 byte below 2^7, ...,
// 9 below 2^63, 10 from 2^63 on (the tenth byte is then 0x81). 0 is 0x80;
// 300 is 0x2C 0x82. 128-bit values (column store) take up to 19 bytes.
//
// Readers distrust their input: a run that ends before its last byte is the
// invalid-data error "Reach end of buffer while reading VInt"; a run longer
// than its type allows, or whose last group carries bits above the top of the
// type (a 10-byte u64 ending above 0x81, a 19-byte u128 ending above 0x83, a
// 5-byte u32 ending above 0x8F), is the invalid-data error "Corrupted data.
// Invalid VInt 32" (or "... VInt 64" / "... VInt 128").
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/common/io_error.h"
#include "engine/common/result.h"

namespace quillon {

using u128 = unsigned __int128;

struct VInt {
  static constexpr size_t kMaxLen64 = 10;
  static constexpr size_t kMaxLen128 = 19;

  // Writes `value` at the front of `buf` and returns the length (1 to 10).
  static size_t serialize_into(uint64_t value, uint8_t buf[kMaxLen64]);
  static void serialize_into_vec(uint64_t value, std::vector<uint8_t>& out);
  static void serialize_u128_into_vec(u128 value, std::vector<uint8_t>& out);
  // The encoded length of `value`.
  static size_t encoded_len(uint64_t value);

  // Reads one value from [*pos, end) and advances *pos past it. On error *pos
  // is left unchanged.
  static Result<uint64_t, IoError> read_u64(const uint8_t** pos, const uint8_t* end);
  static Result<uint32_t, IoError> read_u32(const uint8_t** pos, const uint8_t* end);
  static Result<u128, IoError> read_u128(const uint8_t** pos, const uint8_t* end);

  // read_u32 for decoding loops: the same values and the same refusals, but
  // a refusal is only `false` (no error built) and the common one- and
  // two-byte values take a single test each. On failure *pos is left
  // unchanged.
  static bool try_read_u32(const uint8_t** pos, const uint8_t* end, uint32_t* out) {
    const uint8_t* p = *pos;
    if (p != end && (*p & 0x80) != 0) {
      *out = *p & 0x7Fu;
      *pos = p + 1;
      return true;
    }
    // Two bytes: the first without its stop bit, the second with it.
    if (end - p >= 2 && (p[1] & 0x80) != 0) {
      *out = p[0] | (static_cast<uint32_t>(p[1] & 0x7Fu) << 7);
      *pos = p + 2;
      return true;
    }
    uint32_t value = 0;
    for (unsigned shift = 0; shift < 35; shift += 7) {
      if (p == end) return false;
      const uint8_t b = *p++;
      const uint32_t group = b & 0x7Fu;
      value |= group << shift;
      if ((b & 0x80) != 0) {
        // The fifth byte holds bits 28 to 31 only.
        if (shift == 28 && group > 0x0F) return false;
        *out = value;
        *pos = p;
        return true;
      }
    }
    return false;
  }
};

}  // namespace quillon
