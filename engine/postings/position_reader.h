// PositionReader: the position deltas of one term (layout in
// position_serializer.h), read by index into the term's delta sequence.
//
// Skipping needs no decoding, since a block's size follows from its width:
// the reader keeps two views, the widths and the packed data, that advance
// past whole blocks; the anchor is the index of the first delta of the
// current views. Reading below the anchor rewinds to the term's start.
// Requests normally come in increasing order, as a cursor walks its
// documents.
//
// The whole layout is checked when the reader is opened, so reading never
// fails: indices beyond the term's deltas read as 0.
//
// Thread safety: a reader belongs to one cursor; its bytes are shared.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "engine/common/error.h"
#include "engine/common/result.h"
#include "engine/ownedbytes/owned_bytes.h"
#include "engine/postings/block_codec.h"

namespace quillon {

class PositionReader {
 public:
  // Opens the term's positions bytes. A block count that runs past the end
  // is the invalid-data error "Reach end of buffer while reading VInt";
  // widths above 32, blocks past the end, a tail of 128 VInts or more or a
  // VInt cut short are DataCorruption.
  static Result<PositionReader> open(OwnedBytes positions_data);

  // Fills `output` with the deltas at indices offset, offset + 1, ...
  void read(uint64_t offset, std::span<uint32_t> output);

  // The number of deltas of the term.
  uint64_t num_deltas() const { return num_deltas_; }

 private:
  PositionReader(OwnedBytes bit_widths, OwnedBytes positions, uint64_t num_deltas);
  // Drops `num_blocks` blocks from the front of the views (the tail counts
  // as one block after the full ones).
  void skip_blocks(uint64_t num_blocks);
  // Decodes block `index` of the current views.
  void load_block(uint64_t index);

  OwnedBytes bit_widths_;
  OwnedBytes positions_;
  OwnedBytes original_bit_widths_;
  OwnedBytes original_positions_;
  uint64_t num_deltas_;
  uint64_t anchor_ = 0;
  // The index of the first delta of the decoded block.
  std::optional<uint64_t> block_offset_;
  BlockCodec codec_;
  uint32_t block_[POSTINGS_BLOCK_LEN] = {};
};

}  // namespace quillon
