// TopNBuffer: the bounded store of the best N (score, address) entries.
//
// Component `collector` owns the collectors of a search (top documents by
// score, count, set of documents) and this buffer. It may include the
// engine components below it: common, schema, reader and query (weights and
// scorers). Segment collectors belong to the thread collecting their
// segment; a collector itself is only read during a search.
//
// Ranking is a strict total order: higher score first; a NaN score ranks
// below every number; equal scores (0 and -0 included) fall back to the
// address, smaller first. Every page of a result list therefore comes from
// one fixed order, so paging never repeats or skips a hit.
//
// The buffer holds up to 2 × N entries; when full it keeps the best N (a
// linear selection) and remembers the entry of rank N + 1 as its threshold:
// later entries that do not rank strictly before it are ignored at once.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "engine/common/panic.h"
#include "engine/query/doc_set.h"

namespace quillon {

// Whether (a_score, a) ranks before (b_score, b).
template <class A>
bool ranks_before(Score a_score, const A& a, Score b_score, const A& b) {
  const bool a_nan = std::isnan(a_score);
  const bool b_nan = std::isnan(b_score);
  if (a_nan != b_nan) return b_nan;
  if (!a_nan && a_score != b_score) return a_score > b_score;
  return a < b;
}

template <class A>
class TopNBuffer {
 public:
  using Entry = std::pair<Score, A>;

  explicit TopNBuffer(size_t top_n) : top_n_(top_n) { items_.reserve(2 * top_n); }

  void push(Score score, A address) {
    // Most entries score below the threshold: one inline comparison turns
    // them away (a NaN on either side fails it and takes the full test).
    if (threshold_ && score < threshold_->first) return;
    push_ranked(score, std::move(address));
  }

  // Keeps the best top_n entries; the entry ranked next becomes the
  // threshold. Does nothing with top_n entries or fewer.
  void truncate() {
    if (items_.size() <= top_n_) return;
    std::nth_element(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(top_n_), items_.end(), less);
    threshold_ = items_[top_n_];
    items_.resize(top_n_);
  }

  // The score below which (or at which, for later addresses) nothing is
  // kept, as a pruning threshold: -infinity while there is none or it is
  // NaN (every number ranks before NaN).
  Score pruning_threshold() const {
    if (!threshold_ || std::isnan(threshold_->first)) return -std::numeric_limits<Score>::infinity();
    return threshold_->first;
  }
  const std::optional<Entry>& threshold() const { return threshold_; }
  size_t len() const { return items_.size(); }

  // The best top_n entries in ranking order.
  std::vector<Entry> into_sorted() && {
    truncate();
    std::sort(items_.begin(), items_.end(), less);
    return std::move(items_);
  }
  // The best top_n entries in no particular order.
  std::vector<Entry> into_vec() && {
    truncate();
    return std::move(items_);
  }

 private:
  static bool less(const Entry& a, const Entry& b) { return ranks_before(a.first, a.second, b.first, b.second); }
  // push() past the inline test.
  void push_ranked(Score score, A address) {
    if (threshold_ && !ranks_before(score, address, threshold_->first, threshold_->second)) return;
    if (items_.size() == 2 * top_n_) truncate();
    if (items_.size() >= items_.capacity()) panic("assertion failed: prev_len < buf.capacity()");
    items_.emplace_back(score, std::move(address));
  }

  size_t top_n_;
  std::vector<Entry> items_;
  std::optional<Entry> threshold_;
};

}  // namespace quillon
