// Fixed-width little-endian integers in byte buffers: every file format of
// the engine stores its fixed-width integers this way.
//
// Readers take a pointer the caller has already bounds-checked.
//
// Thread safety: pure functions.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace quillon {

// Appends the low `n` bytes of `v` (n <= 8), least significant first.
inline void put_le(std::vector<uint8_t>& out, uint64_t v, size_t n) {
  for (size_t i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void put_u16_le(std::vector<uint8_t>& out, uint16_t v) { put_le(out, v, 2); }
inline void put_u32_le(std::vector<uint8_t>& out, uint32_t v) { put_le(out, v, 4); }
inline void put_u64_le(std::vector<uint8_t>& out, uint64_t v) { put_le(out, v, 8); }

// The `n` bytes at `p` (n <= 8) as an unsigned number, least significant
// first.
inline uint64_t get_le(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

namespace little_endian_detail {
template <class T>
T load(const uint8_t* p) {
  if constexpr (std::endian::native == std::endian::little) {
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
  } else {
    return static_cast<T>(get_le(p, sizeof(T)));
  }
}
}  // namespace little_endian_detail

inline uint16_t get_u16_le(const uint8_t* p) { return little_endian_detail::load<uint16_t>(p); }
inline uint32_t get_u32_le(const uint8_t* p) { return little_endian_detail::load<uint32_t>(p); }
inline uint64_t get_u64_le(const uint8_t* p) { return little_endian_detail::load<uint64_t>(p); }

}  // namespace quillon
