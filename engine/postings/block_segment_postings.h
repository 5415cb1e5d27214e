// BlockSegmentPostings: one term's postings list, one block at a time.
//
// It decodes up to 128 document ids (and term frequencies, when asked for)
// of the block its SkipReader stands on, and can jump to the block that may
// hold a target document without decoding the blocks in between. The doc
// output always has 128 entries: after the block's documents it holds
// TERMINATED, which makes the in-block search exact for the tail too.
//
// Damaged data. Opening checks everything that can be checked without
// decoding every block: the document count against the segment's, the
// skip length against the document count, every skip entry (increasing
// last documents below the segment's document count, widths, blocks within
// the data) and the whole tail. Those faults are DataCorruption. So every
// document handed out is below the segment's count, which the field norms,
// the alive set and the columns are indexed by. What remains, a full block
// whose decoded documents contradict its skip entry, can only be seen when
// the block is decoded, where no error can be returned: the cursor then
// marks itself damaged() and stands at the end, as if the list had ended
// before that block. Whoever walks a cursor asks damaged() after the walk
// and turns it into an error.
//
// Thread safety: a cursor belongs to one thread; copies walk independently
// over the same shared bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "engine/common/error.h"
#include "engine/common/result.h"
#include "engine/ownedbytes/owned_bytes.h"
#include "engine/postings/block_codec.h"
#include "engine/postings/skip.h"
#include "engine/postings/terminated.h"
#include "engine/schema/field_type.h"

namespace quillon {

// What a cursor does with the term frequencies.
enum class FreqReadingOption : uint8_t {
  // The list carries none.
  kNoFreq = 0,
  // Present but not asked for: passed over by offset arithmetic.
  kSkipFreq = 1,
  kReadFreq = 2,
};

class BlockSegmentPostings {
 public:
  // Opens the postings of a term of `doc_freq` documents, `data` being the
  // term's postings byte range, written for a field of `record_option`;
  // `requested_option` says whether frequencies are wanted. Every document
  // must lie below `max_doc`, the segment's document count. Stands on the
  // first block, decoded.
  static Result<BlockSegmentPostings> open(uint32_t doc_freq, const FileSlice& data,
                                           IndexRecordOption record_option, IndexRecordOption requested_option,
                                           uint32_t max_doc = TERMINATED);
  // open() into `postings`, which must be fresh (default-constructed or
  // empty()): a cursor is large, and this spares callers that keep it
  // inside another object a copy. On error `postings` is left unusable.
  static Result<void> open_into(BlockSegmentPostings& postings, uint32_t doc_freq, const FileSlice& data,
                                IndexRecordOption record_option, IndexRecordOption requested_option,
                                uint32_t max_doc = TERMINATED);
  // A list without documents.
  static BlockSegmentPostings empty();

  // The current block's documents and frequencies (block_len() of each).
  std::span<const uint32_t> docs() const { return {docs_, block_len_}; }
  std::span<const uint32_t> freqs() const { return {freqs_, block_len_}; }
  // Entry `idx` (0 to 127) of the doc output: TERMINATED past the block.
  uint32_t doc(size_t idx) const { return docs_[idx]; }
  // Entry `idx` of the frequency output: 1 where none were read.
  uint32_t freq(size_t idx) const { return freqs_[idx]; }
  // 128 for a full block, the tail's count, 0 once exhausted.
  size_t block_len() const { return block_len_; }
  uint32_t doc_freq() const { return doc_freq_; }
  FreqReadingOption freq_reading_option() const { return freq_reading_option_; }
  // Whether the current block's frequencies were decoded: never when the
  // list carries none for this term or they were not asked for.
  bool freqs_decoded() const { return freqs_decoded_; }

  // Whether a block decoded after opening contradicted its skip entry; the
  // cursor then stands at the end for good.
  bool damaged() const { return damaged_; }

  // Moves to the next block and decodes it; a block of length 0 means the
  // list is exhausted.
  void advance();
  // Moves to the block that may hold `target` (not beyond TERMINATED),
  // decodes it, and returns the index of its first entry at least `target`.
  size_t seek(uint32_t target) {
    // A target inside the decoded block needs neither the skip reader nor
    // the decoder.
    if (block_loaded_ && target <= skip_reader_.last_doc_in_block()) return search_block(target);
    return seek_other_block(target);
  }
  // Moves the skip reader forward to the block that may hold `target`
  // without decoding anything; the block is decoded by the next seek (or
  // load_block). The doc and frequency outputs keep the block decoded
  // before, and the block-max score cache is cleared.
  void shallow_seek(uint32_t target) {
    skip_reader_.seek(target);
    block_max_score_cache_.reset();
    block_loaded_ = false;
  }
  // Decodes the current block unless it already is.
  void load_block();
  bool block_is_loaded() const { return block_loaded_; }
  // Changes whenever another block is decoded into the outputs, so that a
  // caller can keep sums over the current block's entries.
  uint64_t block_generation() const { return block_generation_; }

  const SkipReader& skip_reader() const { return skip_reader_; }

  // The search core's block-max score of the current block, kept until the
  // block changes.
  std::optional<float> block_max_score_cache() const { return block_max_score_cache_; }
  void set_block_max_score_cache(float score) { block_max_score_cache_ = score; }

 private:
  friend class SegmentPostings;
  BlockSegmentPostings();
  // Decodes the tail of `num_docs` documents at `offset` of the data, the
  // documents counting on from `start_doc`; false when the bytes are
  // damaged.
  bool decode_tail(uint64_t offset, uint32_t num_docs, uint32_t start_doc);
  // Decodes the current full block; false when its documents contradict
  // its skip entry.
  bool decode_bitpacked();
  // The index of the decoded block's first entry at least `target`.
  size_t search_block(uint32_t target) const {
    // Branch-free halving: the comparisons are unpredictable, and a mask
    // keeps the compiler from turning them into jumps.
    size_t start = 0;
    for (size_t half = POSTINGS_BLOCK_LEN / 2; half > 0; half /= 2) {
      const size_t below = static_cast<size_t>(docs_[start + half - 1] < target);
      start += half & (size_t{0} - below);
    }
    return start;
  }
  size_t seek_other_block(uint32_t target);
  // Damage met while decoding: the end state, kept from now on.
  void stop_at_damage();

  // The kernels read and write unaligned; an over-aligned member would make
  // every scorer that holds a cursor an aligned allocation.
  uint32_t docs_[POSTINGS_BLOCK_LEN];
  uint32_t freqs_[POSTINGS_BLOCK_LEN];
  size_t block_len_ = 0;
  FreqReadingOption freq_reading_option_ = FreqReadingOption::kNoFreq;
  bool freqs_decoded_ = false;
  std::optional<float> block_max_score_cache_;
  uint32_t doc_freq_ = 0;
  // The term's bytes after its skip data.
  OwnedBytes data_;
  SkipReader skip_reader_;
  bool block_loaded_ = false;
  bool damaged_ = false;
  // Documents lie below this: the segment's document count, at most
  // TERMINATED.
  uint32_t doc_limit_ = TERMINATED;
  uint64_t block_generation_ = 0;
  BlockCodec codec_;
};

}  // namespace quillon
