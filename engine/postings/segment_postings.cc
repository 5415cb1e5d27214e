/*
 * Turns a document's frequency into the range of its stored positions, and reads that range.
 * position_run() does the work: it sums the frequencies before the current document in its block,
 * adds the positions of earlier blocks and checks the result against what the term holds. The
 * callers differ in how they pass on a range that does not fit: append_positions() returns false,
 * the checked forms return DataCorruption, and positions_with_offset() panics.
 */
#include "engine/postings/segment_postings.h"

#include <algorithm>

#include "engine/common/panic.h"

namespace quillon {

namespace {

constexpr const char* kPositionsOverrun = "postings: a document's frequency runs past the term's positions";

}  // namespace

SegmentPostings::SegmentPostings(BlockSegmentPostings block_cursor, std::optional<PositionReader> position_reader)
    : block_cursor_(std::move(block_cursor)), position_reader_(std::move(position_reader)) {}

SegmentPostings::SegmentPostings() { block_cursor_.block_loaded_ = true; }

SegmentPostings SegmentPostings::empty() { return SegmentPostings(); }

std::optional<QuillonError> SegmentPostings::damage() const {
  if (!block_cursor_.damaged()) return std::nullopt;
  return QuillonError(
      DataCorruption::comment_only("postings: a block's documents do not end at its skip entry's last document"));
}

std::span<const uint32_t> SegmentPostings::decoded_freqs() const {
  if (!block_cursor_.freqs_decoded()) return {};
  return block_cursor_.freqs();
}

void SegmentPostings::positions_with_offset(uint32_t offset, std::vector<uint32_t>& output) {
  if (!append_positions(offset, output)) {
    // Only damaged frequencies get here; stop rather than make room for
    // positions that do not exist.
    panic(DataCorruption::comment_only(kPositionsOverrun).to_string());
  }
}

Result<void> SegmentPostings::checked_positions(std::vector<uint32_t>& output) {
  if (!append_positions(0, output)) return DataCorruption::comment_only(kPositionsOverrun);
  return {};
}

bool SegmentPostings::append_positions(uint32_t offset, std::vector<uint32_t>& output) {
  const std::optional<PositionRun> run = position_run();
  if (!run) return false;
  if (run->count == 0) return true;
  // Positions already in `output` stay in front; the reader writes through a raw pointer, so the
  // room must exist before the call.
  const size_t start = output.size();
  output.resize(start + run->count);
  position_reader_->read_positions(run->first, offset, output.data() + start, run->count);
  return true;
}

Result<SegmentPostings::PositionRun> SegmentPostings::checked_position_run() {
  const std::optional<PositionRun> run = position_run();
  if (!run) return DataCorruption::comment_only(kPositionsOverrun);
  return *run;
}

std::optional<SegmentPostings::PositionRun> SegmentPostings::position_run() {
  // A cursor past the last document of its block gets the empty run, so asking for positions at
  // the end is no error.
  if (!position_reader_ || cur_ >= block_cursor_.block_len()) return PositionRun{};
  // A term without positions in a positions field: a JSON field's value
  // that is not text.
  if (position_reader_->num_deltas() == 0) return PositionRun{};
  const uint32_t term_freq = this->term_freq();
  // The running sum holds for one block and can only grow. A new block, or a cursor now before the
  // summed entries, starts it again from 0.
  if (positions_generation_ != block_cursor_.block_generation() || positions_cur_ > cur_) {
    positions_generation_ = block_cursor_.block_generation();
    positions_cur_ = 0;
    positions_sum_ = 0;
  }
  // Locals: the compiler then adds in registers (and in vectors), not
  // through the members.
  uint64_t sum = positions_sum_;
  const uint32_t* freqs = block_cursor_.freqs().data();
  for (size_t i = positions_cur_; i < cur_; ++i) sum += freqs[i];
  positions_cur_ = cur_;
  positions_sum_ = sum;
  // With 300 positions before the block, frequencies 2, 1, 4 and cur_ at 2, the run starts at 300
  // + 3 = 303 and has 4 steps.
  const uint64_t read_offset = block_cursor_.skip_reader().position_offset() + sum;
  // The first test must come first: it keeps the subtraction in the second from wrapping below
  // zero.
  if (read_offset > position_reader_->num_deltas() || term_freq > position_reader_->num_deltas() - read_offset) {
    return std::nullopt;
  }
  return PositionRun{read_offset, term_freq};
}

}  // namespace quillon
