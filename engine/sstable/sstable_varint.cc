/*
 * Encodes and decodes integers in groups of seven bits, lowest group first.
 */
#include "engine/sstable/sstable_varint.h"

namespace quillon::sstable {

void write_varint(uint64_t value, std::vector<uint8_t>& out) {
  while (value >= 0x80) {
    // The cast keeps the low eight bits: 300 gives AC, then 300 >> 7 leaves 02 as the last byte.
    out.push_back(static_cast<uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<uint8_t>(value));
}

std::optional<uint64_t> read_varint(const uint8_t** pos, const uint8_t* end) {
  // Advances a copy, so a failed read leaves *pos untouched.
  const uint8_t* p = *pos;
  uint64_t value = 0;
  for (size_t i = 0; i < kMaxVarintLen; ++i) {
    if (p == end) return std::nullopt;
    const uint8_t b = *p++;
    const uint64_t group = b & 0x7Fu;
    // The tenth byte holds only bit 63: anything more would be cut off.
    if (i == kMaxVarintLen - 1 && group > 1) return std::nullopt;
    value |= group << (7 * i);
    if ((b & 0x80) == 0) {
      *pos = p;
      return value;
    }
  }
  return std::nullopt;
}

}  // namespace quillon::sstable
