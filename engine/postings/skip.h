// SkipReader: the skip entries of one term's postings list.
//
// One entry per full block of 128 documents (layout in
// postings_serializer.h): the block's last document, its doc width and
// minus-one flag, and by the record option the entries were written with
// (basic 5 bytes, freq 8, position 12) the frequency width, the number of
// positions of the block and the block-max pair. The reader keeps, for the
// block it stands on, where the block starts in the postings data and how
// many positions precede it; after the full blocks it stands on the tail
// (fewer than 128 documents, possibly none), and after that on an empty
// tail at byte offset u64::MAX.
//
// The entries must have been checked against the postings data before a
// reader walks them (BlockSegmentPostings::open does).
//
// Thread safety: a reader belongs to one cursor; its bytes are shared.
#pragma once

#include <cstdint>

#include "engine/ownedbytes/owned_bytes.h"
#include "engine/postings/terminated.h"
#include "engine/schema/field_type.h"

namespace quillon {

// Bytes of one skip entry written with `option`.
constexpr size_t skip_entry_size(IndexRecordOption option) {
  return option == IndexRecordOption::kBasic ? 5 : option == IndexRecordOption::kWithFreqs ? 8 : 12;
}

struct BlockInfo {
  enum class Kind : uint8_t { kBitPacked, kVInt };
  Kind kind = Kind::kVInt;
  // Bit-packed blocks.
  uint8_t doc_bits = 0;
  // The doc block holds minus-one deltas.
  bool strict_delta = false;
  uint8_t tf_bits = 0;
  uint32_t tf_sum = 0;
  uint8_t block_max_fieldnorm_id = 0;
  // u32::MAX when the stored byte was 255: the true maximum may be higher.
  uint32_t block_max_tf = 0;
  // The tail: its number of documents.
  uint32_t num_docs = 0;
};

class SkipReader {
 public:
  // No entries and no documents.
  SkipReader() = default;
  // Stands on the first block of a term of `doc_freq` documents whose skip
  // entries (empty below 128 documents) were written with `skip_option`.
  SkipReader(OwnedBytes skip_data, uint32_t doc_freq, IndexRecordOption skip_option);

  // TERMINATED on the tail and after it.
  uint32_t last_doc_in_block() const { return last_doc_in_block_; }
  // 0 on the first block.
  uint32_t last_doc_in_previous_block() const { return last_doc_in_previous_block_; }
  // Documents in the current block and every block after it.
  uint32_t remaining_docs() const { return remaining_docs_; }
  // Where the current block starts in the postings data; u64::MAX after the
  // tail.
  uint64_t byte_offset() const { return byte_offset_; }
  // Positions of the term before the current block.
  uint64_t position_offset() const { return position_offset_; }
  const BlockInfo& block_info() const { return block_info_; }
  // The block-max pair of the current full block; (0, 0) elsewhere.
  uint8_t block_max_fieldnorm_id() const { return block_info_.block_max_fieldnorm_id; }
  uint32_t block_max_tf() const { return block_info_.block_max_tf; }
  // Whether the full blocks are behind: the current block is the tail or
  // the empty block after it.
  bool is_exhausted() const { return block_info_.kind == BlockInfo::Kind::kVInt; }
  // The bytes of the current block: doc and frequency blocks of a full
  // block (the frequency block counts even when it is not read).
  uint64_t block_num_bytes() const {
    return 16 * static_cast<uint64_t>(block_info_.doc_bits + block_info_.tf_bits);
  }

  // Moves to the next block.
  void advance();
  // Moves forward until the current block's last document is at least
  // `target`, stopping at the end; returns whether it moved.
  bool seek(uint32_t target);

 private:
  void read_block_info();

  OwnedBytes data_;
  IndexRecordOption skip_option_ = IndexRecordOption::kBasic;
  uint32_t last_doc_in_block_ = TERMINATED;
  uint32_t last_doc_in_previous_block_ = 0;
  uint32_t remaining_docs_ = 0;
  uint64_t byte_offset_ = 0;
  uint64_t position_offset_ = 0;
  BlockInfo block_info_;
};

}  // namespace quillon
