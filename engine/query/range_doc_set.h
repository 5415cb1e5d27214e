// RangeDocSet: the documents of one segment whose value in a fast-field
// column lies in an inclusive range, in increasing order.
//
// Component `query`. The answer is never materialised whole: the column is
// asked for the matches of a window of doc ids at a time. The window starts
// at 128 ids, doubles after every fetch that does not reach the end of the
// column (up to 100,000), and falls back to 128 when a seek jumps 128 ids or
// more beyond the previous one, so a caller that needs a few matches, or
// jumps around, reads little, while a plain scan reads large windows.
//
// T is uint64_t (numbers, dates and dictionary ordinals in their
// order-preserving unsigned form) or Ipv6Addr (16 big-endian bytes, whose
// array order is the address order).
//
// Thread safety: belongs to one thread; the column is shared read-only.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "engine/columnar/column.h"
#include "engine/query/doc_set.h"

namespace quillon {

inline constexpr uint32_t kDefaultFetchHorizon = 128;
inline constexpr uint32_t kMaxFetchHorizon = 100'000;
inline constexpr uint32_t kSeekResetDistance = 128;

template <class T>
class RangeDocSet final : public DocSet {
 public:
  // Positioned on its first document. A range outside the column's values
  // never reads the column.
  RangeDocSet(T start, T end, Column<T> column) : start_(start), end_(end), column_(std::move(column)) {
    loaded_docs_.reserve(32);
    if (start_ > column_.max_value() || end_ < column_.min_value()) {
      next_fetch_start_ = TERMINATED;
      return;
    }
    next_fetch_start_ = 0;
    fetch_block();
  }

  DocId advance() override {
    ++cursor_;
    if (cursor_ >= loaded_docs_.size()) fetch_block();
    return doc();
  }

  DocId seek(DocId target) override {
    reset_horizon_for(target);
    if (target > next_fetch_start_ && next_fetch_start_ != TERMINATED) next_fetch_start_ = target;
    const DocId found = scan_to(target);
    last_seek_ = target;
    return found;
  }

  SeekExact seek_exact(DocId target) override {
    if (target > kMaxSeekTarget) return SeekExact::miss(target);
    const DocId current = doc();
    if (current >= target) return current == target ? SeekExact::hit(current) : SeekExact::miss(current);
    const DocId found = seek(target);
    return found == target ? SeekExact::hit(found) : SeekExact::miss(found);
  }

  size_t fill_buffer(std::span<DocId, DOC_BUFFER_LEN> buffer) override {
    size_t n = 0;
    while (n < DOC_BUFFER_LEN) {
      if (cursor_ >= loaded_docs_.size()) {
        fetch_block();
        if (cursor_ >= loaded_docs_.size()) break;
      }
      buffer[n++] = loaded_docs_[cursor_++];
    }
    if (cursor_ >= loaded_docs_.size()) fetch_block();
    return n;
  }

  DocId doc() const override { return cursor_ < loaded_docs_.size() ? loaded_docs_[cursor_] : TERMINATED; }
  uint32_t size_hint() const override { return column_.num_docs() / 10; }
  uint64_t cost() const override {
    const double cost = static_cast<double>(column_.num_docs()) * 0.8;
    return cost <= 0.0 ? 0 : static_cast<uint64_t>(cost);
  }

  // For tests: the window size of the next fetch.
  uint32_t fetch_horizon() const { return fetch_horizon_; }

 private:
  void reset_horizon_for(DocId target) {
    if (!last_seek_ || target - *last_seek_ >= kSeekResetDistance) fetch_horizon_ = kDefaultFetchHorizon;
  }

  // Moves the cursor to the first loaded or fetched doc at least `target`.
  DocId scan_to(DocId target) {
    while (true) {
      if (cursor_ >= loaded_docs_.size()) return TERMINATED;
      while (cursor_ < loaded_docs_.size() && loaded_docs_[cursor_] < target) ++cursor_;
      if (cursor_ < loaded_docs_.size()) return loaded_docs_[cursor_];
      fetch_block();
    }
  }

  void fetch_block() {
    const uint32_t num_docs = column_.num_docs();
    if (next_fetch_start_ == TERMINATED || next_fetch_start_ >= num_docs) return;
    if (cursor_ < loaded_docs_.size()) return;
    while (true) {
      uint32_t end = next_fetch_start_ + fetch_horizon_;
      bool reached_end = false;
      if (end >= num_docs || end < next_fetch_start_) {
        end = num_docs;
        reached_end = true;
      }
      const bool had_docs = !loaded_docs_.empty();
      const DocId previous_last = had_docs ? loaded_docs_.back() : TERMINATED;
      loaded_docs_.clear();
      cursor_ = 0;
      column_.get_docids_for_value_range(start_, end_, RowRange{next_fetch_start_, end}, loaded_docs_);
      // A multivalued document cut by two windows is reported once.
      while (had_docs && cursor_ < loaded_docs_.size() && loaded_docs_[cursor_] == previous_last) ++cursor_;
      next_fetch_start_ = end;
      if (reached_end) return;
      fetch_horizon_ = std::min(fetch_horizon_ * 2, kMaxFetchHorizon);
      if (cursor_ < loaded_docs_.size()) return;
    }
  }

  T start_;
  T end_;
  Column<T> column_;
  DocId next_fetch_start_ = 0;
  uint32_t fetch_horizon_ = kDefaultFetchHorizon;
  std::vector<DocId> loaded_docs_;
  size_t cursor_ = 0;
  std::optional<DocId> last_seek_;
};

}  // namespace quillon
