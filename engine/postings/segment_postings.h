// SegmentPostings: the document cursor over one term's postings in one
// segment, the one queries and the merger walk.
//
// It stands on one document of the block its BlockSegmentPostings has
// decoded (cur, 0 to 127) and moves forward only. After the last document
// doc() is TERMINATED. With positions it hands out the positions of the
// current document from a PositionReader.
//
// Thread safety: a cursor belongs to one thread; a copy walks the list
// independently of the cursor it was copied from (the bytes are shared).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/common/error.h"
#include "engine/common/result.h"
#include "engine/postings/block_segment_postings.h"
#include "engine/postings/position_reader.h"
#include "engine/postings/terminated.h"

namespace quillon {

class SegmentPostings {
 public:
  SegmentPostings(BlockSegmentPostings block_cursor, std::optional<PositionReader> position_reader);
  // A cursor without documents, as empty(); InvertedIndexReader can open a
  // term's postings into it in place.
  SegmentPostings();
  // A cursor without documents.
  static SegmentPostings empty();

  uint32_t doc() const { return block_cursor_.doc(cur_); }
  // 1 when frequencies are not read.
  uint32_t term_freq() const { return block_cursor_.freq(cur_); }
  // Moves to the next document and returns it (TERMINATED at the end).
  uint32_t advance() {
    if (cur_ == POSTINGS_BLOCK_LEN - 1) {
      cur_ = 0;
      block_cursor_.advance();
    } else {
      ++cur_;
    }
    return doc();
  }
  // The first document at least `target` (at most TERMINATED), from the
  // current one on: the current document when it already is.
  uint32_t seek(uint32_t target) {
    if (doc() >= target) return doc();
    // The next document is the likeliest answer; look at it before searching.
    cur_ = cur_ + 1 < POSTINGS_BLOCK_LEN ? cur_ + 1 : POSTINGS_BLOCK_LEN - 1;
    if (doc() >= target) return doc();
    cur_ = block_cursor_.seek(target);
    return doc();
  }
  // The term's document count, deleted documents included.
  uint32_t doc_freq() const { return block_cursor_.doc_freq(); }
  // DataCorruption once a block met while walking was damaged: the cursor
  // then ended there (see BlockSegmentPostings), and whatever the walk
  // gathered is incomplete.
  std::optional<QuillonError> damage() const;
  // The frequencies decoded for the current block: empty when the list
  // carries none or they were not asked for.
  std::span<const uint32_t> decoded_freqs() const;

  // Appends term_freq() positions of the current document, each the stored
  // position plus `offset`. Without positions (not asked for, not recorded,
  // or a term that has none), `output` is left unchanged. A frequency that
  // runs past the term's positions (damaged data) stops the thread.
  void positions_with_offset(uint32_t offset, std::vector<uint32_t>& output);
  void positions(std::vector<uint32_t>& output) { positions_with_offset(0, output); }
  // As positions(), for callers that can report damage: a frequency that
  // runs past the term's positions is DataCorruption and leaves `output`
  // unchanged.
  Result<void> checked_positions(std::vector<uint32_t>& output);
  // As positions_with_offset(), for callers that handle damage in their
  // loops: false when the current document's frequency runs past the
  // term's positions; nothing is appended then.
  bool append_positions(uint32_t offset, std::vector<uint32_t>& output);

  // Where the current document's positions lie in the term's sequence of
  // stored steps (each position less the one before, the first less 0):
  // `count` steps from index `first`. A count of 0 without positions, as
  // positions() appends none; DataCorruption as checked_positions(). With
  // read_position_deltas a document's positions can be copied a piece at a
  // time, however many it has.
  struct PositionRun {
    uint64_t first = 0;
    uint32_t count = 0;
  };
  Result<PositionRun> checked_position_run();
  // Fills `output` with the steps from index `from` on; REQUIRES: within a
  // run given by checked_position_run().
  void read_position_deltas(uint64_t from, std::span<uint32_t> output) { position_reader_->read(from, output); }

  // The index of the current document in its block.
  size_t cur() const { return cur_; }
  // The block cursor, for block-max pruning.
  BlockSegmentPostings& block_cursor() { return block_cursor_; }
  const BlockSegmentPostings& block_cursor() const { return block_cursor_; }

 private:
  friend class InvertedIndexReader;

  // The run of the current document; none when its frequency runs past the
  // term's positions.
  std::optional<PositionRun> position_run();

  BlockSegmentPostings block_cursor_;
  std::optional<PositionReader> position_reader_;
  size_t cur_ = 0;
  // The frequencies of entries [0, positions_cur_) of the block of
  // generation positions_generation_ add up to positions_sum_: documents
  // walked one after the other find their first position without summing
  // the block from its start.
  uint64_t positions_generation_ = UINT64_MAX;
  size_t positions_cur_ = 0;
  uint64_t positions_sum_ = 0;
};

}  // namespace quillon
