/*
 * Encodes a block's contiguous byte ranges as varints and decodes range and block-address sections
 * back into absolute positions. The writer holds boundaries rather than pairs, so n ranges cost n
 * + 1 numbers, stored as a first offset and differences. Both loaders drop their earlier values,
 * advance one cursor through read_varint, sum the differences and return the bytes consumed, which
 * tells the caller where the section ends.
 */
#include "engine/sstable/value_codec.h"

#include "engine/common/panic.h"
#include "engine/sstable/sstable_varint.h"

namespace quillon {

using sstable::read_varint;
using sstable::write_varint;

void RangeValueWriter::write(const Value& value) {
  if (offsets_.empty()) {
    // Only a block's first range stores its start; for later ones it equals the last boundary
    // held. Writing [0, 10) then [10, 25) leaves 0, 10, 25.
    offsets_.push_back(value.start);
  } else if (offsets_.back() != value.start) {
    panic("assertion failed: range values of one block must be contiguous");
  }
  offsets_.push_back(value.end);
}

void RangeValueWriter::serialize_block(std::vector<uint8_t>& out) const {
  write_varint(offsets_.size(), out);
  if (offsets_.empty()) return;
  write_varint(offsets_[0], out);
  for (size_t i = 1; i < offsets_.size(); ++i) write_varint(offsets_[i] - offsets_[i - 1], out);
}

std::optional<size_t> RangeValueReader::load(std::span<const uint8_t> payload) {
  offsets_.clear();
  const uint8_t* const begin = payload.data();
  const uint8_t* const end = begin + payload.size();
  const uint8_t* p = begin;
  auto n = read_varint(&p, end);
  if (!n) return std::nullopt;
  if (*n == 0) return static_cast<size_t>(p - begin);
  // Every varint takes at least one byte: a count beyond the bytes left is
  // damage, caught before it sizes anything.
  if (*n > static_cast<uint64_t>(end - p)) return std::nullopt;
  offsets_.reserve(*n);
  auto first = read_varint(&p, end);
  if (!first) return std::nullopt;
  uint64_t offset = *first;
  offsets_.push_back(offset);
  for (uint64_t i = 1; i < *n; ++i) {
    auto delta = read_varint(&p, end);
    // Unsigned addition wraps, so a sum below the old offset means overflow. A zero difference
    // passes and gives an empty range.
    if (!delta || offset + *delta < offset) return std::nullopt;
    offset += *delta;
    offsets_.push_back(offset);
  }
  return static_cast<size_t>(p - begin);
}

std::optional<size_t> BlockAddrValueReader::load(std::span<const uint8_t> payload) {
  addrs_.clear();
  const uint8_t* const begin = payload.data();
  const uint8_t* const end = begin + payload.size();
  const uint8_t* p = begin;
  auto n = read_varint(&p, end);
  if (!n) return std::nullopt;
  auto start = read_varint(&p, end);
  if (!start) return std::nullopt;
  // Each address takes at least two bytes.
  if (*n > static_cast<uint64_t>(end - p) / 2) return std::nullopt;
  addrs_.reserve(*n);
  uint64_t block_start = *start;
  uint64_t ordinal = 0;
  for (uint64_t i = 0; i < *n; ++i) {
    auto len = read_varint(&p, end);
    if (!len) return std::nullopt;
    auto ord_delta = read_varint(&p, end);
    if (!ord_delta) return std::nullopt;
    if (block_start + *len < block_start || ordinal + *ord_delta < ordinal) return std::nullopt;
    ordinal += *ord_delta;
    // Each block starts where the one before it ended: start 7 with lengths 11 and 20 gives [7,
    // 18) and [18, 38).
    addrs_.push_back(BlockAddr{block_start, block_start + *len, ordinal});
    block_start += *len;
  }
  return static_cast<size_t>(p - begin);
}

}  // namespace quillon
