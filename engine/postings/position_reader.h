// PositionReader: the position deltas of one term (layout in
// position_serializer.h), read by index into the term's delta sequence.
//
// Skipping needs no decoding, since a block's size follows from its width:
// the reader walks the widths to the start of the block it needs and
// decodes that block alone, keeping it for the next request. Reading below
// the walked block rewinds the walk to the term's start. Requests normally
// come in increasing order, as a cursor walks its documents.
//
// The whole layout is checked when the reader is opened, so reading never
// fails: indices beyond the term's deltas read as 0.
//
// Thread safety: a reader belongs to one cursor; its bytes are shared.
#pragma once

#include <cstdint>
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
  // Fills out[0, n) with the running sums of the deltas from index
  // `offset` on, starting from `base`: the positions of a document whose
  // first delta is at `offset`, each plus `base`.
  void read_positions(uint64_t offset, uint32_t base, uint32_t* out, size_t n);

  // The number of deltas of the term.
  uint64_t num_deltas() const { return num_deltas_; }

 private:
  PositionReader(OwnedBytes bytes, size_t num_blocks, uint64_t num_deltas);
  // Decodes block `block` (the tail after the full blocks; zeros beyond
  // it) into block_ unless it is there already.
  void load(uint64_t block);

  // The widths and then the blocks and the tail.
  OwnedBytes bytes_;
  size_t num_blocks_;
  uint64_t num_deltas_;
  // The walk over block starts: block walk_block_ starts walk_byte_ bytes
  // after the widths.
  uint64_t walk_block_ = 0;
  uint64_t walk_byte_ = 0;
  // The block in block_, UINT64_MAX for none.
  uint64_t loaded_block_ = UINT64_MAX;
  BlockCodec codec_;
  uint32_t block_[POSTINGS_BLOCK_LEN] = {};
};

}  // namespace quillon
