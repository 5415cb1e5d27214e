/*
 * Walks the skip entries of a term block by block, keeping the byte and position offsets of the
 * current block as running sums. The constructor and advance() choose between decoding the next
 * entry and standing on the tail, by whether 128 documents remain. seek() repeats advance(), so
 * the sums stay right however far it moves.
 */
#include "engine/postings/skip.h"

#include "engine/common/panic.h"
#include "engine/postings/block_codec.h"

namespace quillon {

namespace {

// The bytes 4, 1, 0, 0 give 4 + 256 = 260. Widening before the shift keeps a high top byte out of
// the sign bit of an int.
uint32_t u32_le(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

SkipReader::SkipReader(OwnedBytes skip_data, uint32_t doc_freq, IndexRecordOption skip_option)
    : data_(std::move(skip_data)), skip_option_(skip_option), remaining_docs_(doc_freq) {
  block_info_.kind = BlockInfo::Kind::kVInt;
  block_info_.num_docs = doc_freq;
  if (doc_freq >= POSTINGS_BLOCK_LEN) {
    last_doc_in_block_ = 0;
    read_block_info();
  } else {
    last_doc_in_block_ = TERMINATED;
  }
}

void SkipReader::read_block_info() {
  const size_t entry_size = skip_entry_size(skip_option_);
  // The entries were checked against the term's document count when the
  // postings were opened; running out here is a broken invariant.
  if (data_.len() < entry_size) panic("skip data ends before the entry of a full block");
  const uint8_t* p = data_.data();
  last_doc_in_block_ = u32_le(p);
  // Starts from zeros: fields an entry does not carry, such as tf_sum without positions, then add
  // nothing in advance().
  BlockInfo info;
  info.kind = BlockInfo::Kind::kBitPacked;
  // A byte of 0x47 means a width of 7 with minus-one deltas.
  info.doc_bits = p[4] & 0x1F;
  info.strict_delta = (p[4] & 0x40) != 0;
  switch (skip_option_) {
    case IndexRecordOption::kBasic:
      break;
    case IndexRecordOption::kWithFreqs:
      info.tf_bits = p[5];
      info.block_max_fieldnorm_id = p[6];
      info.block_max_tf = p[7] == 255 ? UINT32_MAX : p[7];
      break;
    case IndexRecordOption::kWithFreqsAndPositions:
      info.tf_bits = p[5];
      info.tf_sum = u32_le(p + 6);
      info.block_max_fieldnorm_id = p[10];
      info.block_max_tf = p[11] == 255 ? UINT32_MAX : p[11];
      break;
  }
  block_info_ = info;
  data_.advance(entry_size);
}

void SkipReader::advance() {
  if (block_info_.kind == BlockInfo::Kind::kBitPacked) {
    // The sums need the block being left, so they are updated before block_info_ is replaced.
    // Widths 7 and 3 move the byte offset by 16 * 10 = 160.
    remaining_docs_ -= POSTINGS_BLOCK_LEN;
    byte_offset_ += block_num_bytes();
    position_offset_ += block_info_.tf_sum;
  } else {
    remaining_docs_ = 0;
    byte_offset_ = UINT64_MAX;
  }
  last_doc_in_previous_block_ = last_doc_in_block_;
  if (remaining_docs_ >= POSTINGS_BLOCK_LEN) {
    read_block_info();
  } else {
    // With 130 documents, 2 remain after the full block and become the tail; with 128 the tail is
    // empty.
    block_info_ = BlockInfo{.kind = BlockInfo::Kind::kVInt, .num_docs = remaining_docs_};
    last_doc_in_block_ = TERMINATED;
  }
}

bool SkipReader::seek(uint32_t target) {
  bool moved = false;
  // A target beyond TERMINATED would never be reached: stop at the end.
  while (last_doc_in_block_ < target && byte_offset_ != UINT64_MAX) {
    advance();
    moved = true;
  }
  return moved;
}

}  // namespace quillon
