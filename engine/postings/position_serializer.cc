/*
 * Buffers one term's position deltas in blocks and writes each term in an order readable from the
 * front. Deltas gather in block_; a full block is bit-packed, while the remainder at the term's
 * end becomes VInts. Normally the packed bytes wait in positions_buffer_, because the widths that
 * precede them are known only at close_term. After begin_term_with_widths, full blocks go straight
 * to the output and only the tail is buffered.
 */
#include "engine/postings/position_serializer.h"

#include <algorithm>
#include <utility>

#include "engine/common/panic.h"
#include "engine/common/vint.h"

namespace quillon {

PositionSerializer::PositionSerializer(CountingWriter& output)
    : output_(&output), origin_(output.written_bytes()) {
  positions_buffer_.reserve(128000);
  // The reserved count byte must exist before the first term, since between terms the buffer is
  // exactly kCountRoom bytes long.
  positions_buffer_.push_back(0);
}

void PositionSerializer::write_positions_delta(std::span<const uint32_t> deltas) {
  // Most documents hold a term once.
  if (deltas.size() == 1 && block_len_ + 1 < POSTINGS_BLOCK_LEN) {
    block_[block_len_++] = deltas[0];
    return;
  }
  while (!deltas.empty()) {
    // n is at least 1, as a full block is flushed at once. With 100 deltas held and 200 arriving,
    // 28 complete one block, 128 make the next and 44 stay.
    const size_t n = std::min(deltas.size(), POSTINGS_BLOCK_LEN - block_len_);
    std::copy_n(deltas.begin(), n, block_ + block_len_);
    block_len_ += n;
    deltas = deltas.subspan(n);
    if (block_len_ == POSTINGS_BLOCK_LEN) flush_block();
  }
}

Result<void, IoError> PositionSerializer::begin_term_with_widths(std::span<const uint8_t> widths) {
  // Widths can only be announced before the term's first delta, because the count and widths must
  // precede all its other bytes.
  if (block_len_ != 0 || !bit_widths_.empty() || positions_buffer_.size() != kCountRoom || streaming_) {
    panic("PositionSerializer: a term begun with its widths while another is open");
  }
  uint8_t count[VInt::kMaxLen64];
  const size_t count_len = VInt::serialize_into(widths.size(), count);
  QUILLON_TRY(output_->write_all(std::span<const uint8_t>(count, count_len)));
  QUILLON_TRY(output_->write_all(widths));
  streaming_ = true;
  announced_widths_.assign(widths.begin(), widths.end());
  blocks_written_ = 0;
  return {};
}

void PositionSerializer::flush_block() {
  // Only close_term gets here with a partial block, so VInts appear just at a term's end; an empty
  // block adds nothing.
  if (block_len_ == POSTINGS_BLOCK_LEN) {
    uint8_t packed[compressed_block_size(32)];
    const uint8_t num_bits = codec_.compress(block_, packed);
    if (streaming_) {
      // The announced width is already in the output, so a block packed with another width would
      // be unreadable.
      if (blocks_written_ >= announced_widths_.size() || announced_widths_[blocks_written_] != num_bits) {
        panic("PositionSerializer: a block other than the widths announced");
      }
      ++blocks_written_;
      // The caller returns void, so the first failure is kept for close_term. Later blocks are
      // still counted but no longer written.
      if (!write_error_) {
        auto written = output_->write_all(std::span<const uint8_t>(packed, compressed_block_size(num_bits)));
        if (!written.ok()) write_error_ = std::move(written).error();
      }
    } else {
      bit_widths_.push_back(num_bits);
      positions_buffer_.insert(positions_buffer_.end(), packed, packed + compressed_block_size(num_bits));
    }
  } else {
    for (size_t i = 0; i < block_len_; ++i) {
      uint32_t value = block_[i];
      // Seven bits at a time, lowest first, with the high bit marking the last byte: 300 becomes
      // 0x2C, 0x82.
      while (value >= 0x80) {
        positions_buffer_.push_back(static_cast<uint8_t>(value & 0x7F));
        value >>= 7;
      }
      positions_buffer_.push_back(static_cast<uint8_t>(value | 0x80));
    }
  }
  block_len_ = 0;
}

Result<void, IoError> PositionSerializer::close_term() {
  flush_block();
  if (streaming_) {
    streaming_ = false;
    if (blocks_written_ != announced_widths_.size()) {
      panic("PositionSerializer: fewer blocks than the widths announced");
    }
    // The swap releases the memory, which clear() would keep.
    std::vector<uint8_t>().swap(announced_widths_);
    if (write_error_) return *std::exchange(write_error_, std::nullopt);
    // The tail, up to the term's end.
    QUILLON_TRY(output_->write_all(std::span<const uint8_t>(positions_buffer_).subspan(kCountRoom)));
    positions_buffer_.resize(kCountRoom);
    return {};
  }
  if (bit_widths_.empty()) {
    // Nearly every term has fewer than 128 positions: its count, the VInt
    // of 0, goes into the room before its deltas, and the term is one write.
    positions_buffer_[0] = 0x80;
    QUILLON_TRY(output_->write_all(positions_buffer_));
  } else {
    // This count may need more than the one reserved byte, so it is written apart and the room
    // skipped. For example, 300 deltas give a count of 2, two widths, two blocks and 44 VInts.
    uint8_t count[VInt::kMaxLen64];
    const size_t count_len = VInt::serialize_into(bit_widths_.size(), count);
    QUILLON_TRY(output_->write_all(std::span<const uint8_t>(count, count_len)));
    QUILLON_TRY(output_->write_all(bit_widths_));
    QUILLON_TRY(output_->write_all(std::span<const uint8_t>(positions_buffer_).subspan(kCountRoom)));
  }
  bit_widths_.clear();
  positions_buffer_.resize(kCountRoom);
  return {};
}

Result<void, IoError> PositionSerializer::close() { return output_->flush(); }

}  // namespace quillon
