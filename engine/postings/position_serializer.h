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
// Thread safety: belongs to the thread serialising its segment.
#pragma once

#include <cstdint>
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
  std::vector<uint8_t> positions_buffer_;
};

}  // namespace quillon
