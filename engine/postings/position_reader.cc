#include "engine/postings/position_reader.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "engine/common/vint.h"

namespace quillon {

namespace {

QuillonError corrupt(std::string comment) { return DataCorruption::comment_only("positions: " + std::move(comment)); }

uint64_t packed_bytes(const OwnedBytes& bit_widths, size_t num_blocks) {
  uint64_t total = 0;
  for (size_t i = 0; i < num_blocks; ++i) total += compressed_block_size(bit_widths[i]);
  return total;
}

}  // namespace

Result<PositionReader> PositionReader::open(OwnedBytes positions_data) {
  const uint8_t* pos = positions_data.begin();
  auto num_blocks = VInt::read_u64(&pos, positions_data.end());
  if (!num_blocks.ok()) return QuillonError::from_io_error(std::move(num_blocks).error());
  positions_data.advance(static_cast<size_t>(pos - positions_data.begin()));
  if (num_blocks.value() > positions_data.len()) {
    return corrupt(std::to_string(num_blocks.value()) + " block widths in " + std::to_string(positions_data.len()) +
                   " bytes");
  }
  auto [bit_widths, positions] = positions_data.split(static_cast<size_t>(num_blocks.value()));
  for (uint8_t width : bit_widths) {
    if (width > 32) return corrupt("block width " + std::to_string(width));
  }
  const uint64_t blocks_len = packed_bytes(bit_widths, bit_widths.len());
  if (blocks_len > positions.len()) {
    return corrupt(std::to_string(blocks_len) + " bytes of blocks in " + std::to_string(positions.len()) + " bytes");
  }
  // The tail: fewer than 128 whole VInts up to the end.
  const uint8_t* tail = positions.begin() + blocks_len;
  size_t tail_len = 0;
  while (tail != positions.end()) {
    if (!VInt::read_u32(&tail, positions.end()).ok()) return corrupt("a position delta is cut short or too long");
    if (++tail_len >= POSTINGS_BLOCK_LEN) return corrupt("more than 127 deltas after the full blocks");
  }
  const uint64_t num_deltas = POSTINGS_BLOCK_LEN * bit_widths.len() + tail_len;
  return PositionReader(std::move(bit_widths), std::move(positions), num_deltas);
}

PositionReader::PositionReader(OwnedBytes bit_widths, OwnedBytes positions, uint64_t num_deltas)
    : bit_widths_(bit_widths),
      positions_(positions),
      original_bit_widths_(std::move(bit_widths)),
      original_positions_(std::move(positions)),
      num_deltas_(num_deltas) {}

void PositionReader::skip_blocks(uint64_t num_blocks) {
  const size_t full = static_cast<size_t>(std::min<uint64_t>(num_blocks, bit_widths_.len()));
  positions_.advance(static_cast<size_t>(packed_bytes(bit_widths_, full)));
  bit_widths_.advance(full);
  // Skipping past the tail too leaves nothing.
  if (num_blocks > full) positions_ = OwnedBytes();
}

void PositionReader::load_block(uint64_t index) {
  block_offset_ = anchor_ + POSTINGS_BLOCK_LEN * index;
  if (index < bit_widths_.len()) {
    const uint64_t start = packed_bytes(bit_widths_, static_cast<size_t>(index));
    codec_.decompress(positions_.data() + start, bit_widths_[static_cast<size_t>(index)], block_);
    return;
  }
  std::memset(block_, 0, sizeof(block_));
  if (index > bit_widths_.len()) return;
  const uint8_t* pos = positions_.begin() + packed_bytes(bit_widths_, bit_widths_.len());
  // Checked when opened: whole VInts, fewer than 128.
  for (size_t i = 0; i < POSTINGS_BLOCK_LEN && pos != positions_.end(); ++i) {
    auto delta = VInt::read_u32(&pos, positions_.end());
    if (!delta.ok()) break;
    block_[i] = delta.value();
  }
}

void PositionReader::read(uint64_t offset, std::span<uint32_t> output) {
  if (offset < anchor_) {
    bit_widths_ = original_bit_widths_;
    positions_ = original_positions_;
    anchor_ = 0;
    block_offset_.reset();
  }
  if (block_offset_ && offset >= *block_offset_ && offset - *block_offset_ < POSTINGS_BLOCK_LEN) {
    skip_blocks((*block_offset_ - anchor_) / POSTINGS_BLOCK_LEN);
    anchor_ = *block_offset_;
  } else {
    const uint64_t num_blocks = (offset - anchor_) / POSTINGS_BLOCK_LEN;
    skip_blocks(num_blocks);
    anchor_ += num_blocks * POSTINGS_BLOCK_LEN;
    load_block(0);
  }
  size_t in_block = static_cast<size_t>(offset - *block_offset_);
  uint64_t next_block = 1;
  while (!output.empty()) {
    const size_t n = std::min(output.size(), POSTINGS_BLOCK_LEN - in_block);
    std::copy_n(block_ + in_block, n, output.begin());
    output = output.subspan(n);
    if (output.empty()) break;
    load_block(next_block++);
    in_block = 0;
  }
}

}  // namespace quillon
