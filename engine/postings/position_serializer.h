// PositionSerializer: writes the positions of one field's terms into the
// field's ".pos" section.
//
// The section has no header; the terms' positions follow each other in term
// order. Per term, with P deltas in all (in each document the first
// position, then the differences between successive positions; the
// documents one after the other):
//   VInt k = P div 128                 the number of full blocks;
//   k bytes                            each full block's bit width;
//   k blocks of 128 deltas             plain coding, 16 × width bytes each;
//   P mod 128 VInts                    the last deltas, up to the term's end.
// Blocks are cut every 128 deltas, regardless of document boundaries.
//
// The widths come before the blocks, so a term's blocks are held until the
// term ends, unless the caller knows the widths first (a merge can count
// them in a first pass over its inputs): a term begun with
// begin_term_with_widths has its count and widths written at once and each
// block written as soon as it is full, so a term of any length holds only
// one block.
//
// Thread safety: belongs to the thread serialising its segment.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/common/io_error.h"
#include "engine/common/result.h"
#include "engine/directory/composite_file.h"
#include "engine/postings/block_codec.h"

namespace quillon {

class PositionSerializer {
 public:
  // Writes through `output` from its current byte count on; the writer
  // outlives the serializer.
  explicit PositionSerializer(CountingWriter& output);

  // Starts a term whose full blocks will have exactly `widths` (from
  // block_num_bits, in order): the count and the widths are written now.
  // Writing other blocks than those announced stops the thread.
  Result<void, IoError> begin_term_with_widths(std::span<const uint8_t> widths);
  // Appends one document's position deltas to the current term.
  void write_positions_delta(std::span<const uint32_t> deltas);
  // Writes the current term: count, widths, blocks and tail.
  Result<void, IoError> close_term();
  // Bytes written into the section so far.
  uint64_t written_bytes() const { return output_->written_bytes() - origin_; }
  // Flushes the output.
  Result<void, IoError> close();

 private:
  void flush_block();

  CountingWriter* output_;
  uint64_t origin_;
  BlockCodec codec_;
  uint32_t block_[POSTINGS_BLOCK_LEN];
  size_t block_len_ = 0;
  std::vector<uint8_t> bit_widths_;
  // The current term's blocks and last deltas, after kCountRoom bytes kept
  // for its count of blocks.
  static constexpr size_t kCountRoom = 1;
  std::vector<uint8_t> positions_buffer_;
  // A term begun with its widths: the widths announced, the full blocks
  // written so far, and the first failed write.
  bool streaming_ = false;
  std::vector<uint8_t> announced_widths_;
  size_t blocks_written_ = 0;
  std::optional<IoError> write_error_;
};

}  // namespace quillon
