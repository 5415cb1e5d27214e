// The sorted string table's own variable-length integer.
//
// 7 data bits per byte, least significant group first; every byte except the
// last has bit 7 set. 0 is 00, 127 is 7F, 128 is 80 01, 300 is AC 02; a u64
// takes at most 10 bytes.
//
// This is the reverse of the engine's VInt (engine/common/vint.h), which marks
// the LAST byte. The two never meet in one structure; do not mix them.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace quillon::sstable {

inline constexpr size_t kMaxVarintLen = 10;

// Appends `value`.
void write_varint(uint64_t value, std::vector<uint8_t>& out);

// Reads one value from [*pos, end) and advances *pos past it. Nothing (and
// *pos unchanged) when the bytes end inside the value, or when it is longer
// than 10 bytes or carries bits above 2^64.
std::optional<uint64_t> read_varint(const uint8_t** pos, const uint8_t* end);

}  // namespace quillon::sstable
