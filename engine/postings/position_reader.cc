/*
 * Checks the layout of a term's positions once, in open, and then serves deltas by index, holding
 * one decoded block of 128 at a time. read and read_positions both split a request at block
 * boundaries and call load for each piece. They share the cached block and the walk over the
 * widths, so reading changes the reader's state, but the two can be mixed in any order.
 */
#include "engine/postings/position_reader.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "engine/common/vint.h"

namespace quillon {

namespace {

QuillonError corrupt(std::string comment) { return DataCorruption::comment_only("positions: " + std::move(comment)); }

}  // namespace

Result<PositionReader> PositionReader::open(OwnedBytes positions_data) {
  const uint8_t* pos = positions_data.begin();
  auto num_blocks = VInt::read_u64(&pos, positions_data.end());
  if (!num_blocks.ok()) return QuillonError::from_io_error(std::move(num_blocks).error());
  // Drops the count, so that bytes_ later begins at the widths.
  positions_data.advance(static_cast<size_t>(pos - positions_data.begin()));
  // Each block has a one-byte width, so the count cannot exceed the bytes left. Tested before the
  // loop below reads that many widths.
  if (num_blocks.value() > positions_data.len()) {
    return corrupt(std::to_string(num_blocks.value()) + " block widths in " + std::to_string(positions_data.len()) +
                   " bytes");
  }
  const size_t count = static_cast<size_t>(num_blocks.value());
  const uint8_t* widths = positions_data.data();
  uint64_t blocks_len = 0;
  for (size_t i = 0; i < count; ++i) {
    if (widths[i] > 32) return corrupt("block width " + std::to_string(widths[i]));
    blocks_len += compressed_block_size(widths[i]);
  }
  const size_t body_len = positions_data.len() - count;
  if (blocks_len > body_len) {
    return corrupt(std::to_string(blocks_len) + " bytes of blocks in " + std::to_string(body_len) + " bytes");
  }
  // The tail: fewer than 128 whole VInts up to the end.
  const uint8_t* tail = widths + count + blocks_len;
  const uint8_t* const end = positions_data.end();
  size_t tail_len = 0;
  uint32_t delta;
  while (tail != end) {
    if (!VInt::try_read_u32(&tail, end, &delta)) return corrupt("a position delta is cut short or too long");
    if (++tail_len >= POSTINGS_BLOCK_LEN) return corrupt("more than 127 deltas after the full blocks");
  }
  // Two full blocks and a tail of 44 give 300 deltas.
  const uint64_t num_deltas = POSTINGS_BLOCK_LEN * count + tail_len;
  return PositionReader(std::move(positions_data), count, num_deltas);
}

PositionReader::PositionReader(OwnedBytes bytes, size_t num_blocks, uint64_t num_deltas)
    : bytes_(std::move(bytes)), num_blocks_(num_blocks), num_deltas_(num_deltas) {}

void PositionReader::load(uint64_t block) {
  if (block == loaded_block_) return;
  const uint8_t* widths = bytes_.data();
  // The walk only adds sizes going forward, so an earlier block means starting over: going from
  // block 7 to block 2 adds up widths 0 and 1 again.
  if (block < walk_block_) {
    walk_block_ = 0;
    walk_byte_ = 0;
  }
  // Stops at num_blocks_, where walk_byte_ is the start of the tail, so no width is read past the
  // last one.
  while (walk_block_ < block && walk_block_ < num_blocks_) {
    walk_byte_ += compressed_block_size(widths[walk_block_]);
    ++walk_block_;
  }
  loaded_block_ = block;
  const uint8_t* at = widths + num_blocks_ + walk_byte_;
  if (block < num_blocks_) {
    codec_.decompress(at, widths[block], block_);
    return;
  }
  // Clears what the previous block left, so that slots after the last tail delta read as 0.
  std::memset(block_, 0, sizeof(block_));
  if (block > num_blocks_) return;
  // Checked when opened: whole VInts, fewer than 128.
  const uint8_t* const end = bytes_.end();
  for (size_t i = 0; i < POSTINGS_BLOCK_LEN && at != end; ++i) {
    if (!VInt::try_read_u32(&at, end, &block_[i])) break;
  }
}

void PositionReader::read(uint64_t offset, std::span<uint32_t> output) {
  while (!output.empty()) {
    load(offset / POSTINGS_BLOCK_LEN);
    const size_t in_block = static_cast<size_t>(offset % POSTINGS_BLOCK_LEN);
    // With offset 120 and 20 values wanted, the first round takes 8 from block 0 and the second
    // takes 12 from block 1.
    const size_t n = std::min(output.size(), POSTINGS_BLOCK_LEN - in_block);
    std::copy_n(block_ + in_block, n, output.begin());
    output = output.subspan(n);
    offset += n;
  }
}

void PositionReader::read_positions(uint64_t offset, uint32_t base, uint32_t* out, size_t n) {
  uint32_t position = base;
  while (n > 0) {
    load(offset / POSTINGS_BLOCK_LEN);
    const size_t in_block = static_cast<size_t>(offset % POSTINGS_BLOCK_LEN);
    const size_t take = std::min(n, POSTINGS_BLOCK_LEN - in_block);
    const uint32_t* deltas = block_ + in_block;
    for (size_t k = 0; k < take; ++k) {
      // The sum carries on across blocks, since a document may be cut by a boundary. Base 10 with
      // deltas 2 and 3 gives 12 and 15.
      position += deltas[k];
      out[k] = position;
    }
    out += take;
    n -= take;
    offset += take;
  }
}

}  // namespace quillon
