// The order-preserving u64 forms shared by terms, column values and column
// statistics: comparing the forms as unsigned numbers (or their big-endian
// bytes) gives the order of the values.
//   i64 (and dates, as i64 nanoseconds)  the sign bit flipped
//   f64   negative: every bit of the IEEE pattern inverted; otherwise the
//         sign bit set (so -0.0 sorts just before 0.0)
//   bool  0 or 1
// Include-only; depends on nothing else of the engine.
#pragma once

#include <bit>
#include <cstdint>

namespace quillon {

inline constexpr uint64_t kOrderedSignBit = uint64_t{1} << 63;

constexpr uint64_t i64_to_ordered_u64(int64_t value) { return static_cast<uint64_t>(value) ^ kOrderedSignBit; }
constexpr int64_t ordered_u64_to_i64(uint64_t value) { return static_cast<int64_t>(value ^ kOrderedSignBit); }

constexpr uint64_t f64_to_ordered_u64(double value) {
  const uint64_t bits = std::bit_cast<uint64_t>(value);
  return (bits & kOrderedSignBit) != 0 ? ~bits : bits | kOrderedSignBit;
}
constexpr double ordered_u64_to_f64(uint64_t value) {
  return std::bit_cast<double>((value & kOrderedSignBit) != 0 ? value & ~kOrderedSignBit : ~value);
}

}  // namespace quillon
