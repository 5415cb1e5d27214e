// The collectors of a search: TopScoreCollector (best N by score),
// CountCollector (number of matches), DocSetCollector (every match), and
// a pair of collectors run in one pass.
//
// Component `collector` (see top_n_buffer.h). A collector is a value the
// searcher drives: requires_scoring() decides how the query is compiled,
// collect_segment() runs the weight over one segment and returns the
// segment's fruit, merge_fruits() combines the fruits in segment order.
// Deleted documents are filtered here, never by the weights.
//
// Each collector also offers segment_collector(), the per-segment half
// (collect(doc, score) or collect_block(docs), then harvest()) that a pair
// feeds both members through.
//
// Thread safety: collectors are only read while a search runs; segment
// collectors belong to one thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/collector/top_n_buffer.h"
#include "engine/common/result.h"
#include "engine/query/weight.h"
#include "engine/reader/segment_reader.h"

namespace quillon {

// Runs `segment` (a segment collector) over the weight's alive matches:
// with scores through for_each, else in blocks through for_each_no_score.
template <class SegmentCollector>
Result<void> collect_alive(const Weight& weight, const SegmentReader& reader, bool scoring, SegmentCollector& segment) {
  const std::optional<AliveBitSet>& alive = reader.alive_bitset();
  if (scoring) {
    if (alive) {
      return weight.for_each(reader, [&](DocId doc, Score score) {
        if (alive->is_alive(doc)) segment.collect(doc, score);
      });
    }
    return weight.for_each(reader, [&](DocId doc, Score score) { segment.collect(doc, score); });
  }
  return weight.for_each_no_score(reader, [&](std::span<const DocId> docs) {
    if (!alive) {
      segment.collect_block(docs);
      return;
    }
    DocId kept[DOC_BUFFER_LEN];
    size_t n = 0;
    for (DocId doc : docs) {
      if (alive->is_alive(doc)) kept[n++] = doc;
    }
    segment.collect_block(std::span<const DocId>(kept, n));
  });
}

class TopScoreCollector {
 public:
  using Fruit = std::vector<std::pair<Score, DocAddress>>;
  using Output = std::vector<std::pair<Score, DocAddress>>;

  // A limit of 0 stops the thread with "Limit must be greater than 0".
  static TopScoreCollector with_limit(size_t limit);

  class Segment {
   public:
    Segment(size_t limit, uint32_t segment_ord) : buffer_(limit), segment_ord_(segment_ord) {}
    void collect(DocId doc, Score score) { buffer_.push(score, doc); }
    void collect_block(std::span<const DocId> docs) {
      for (DocId doc : docs) collect(doc, 0.0f);
    }
    // The best `limit` of the segment, in no particular order.
    Fruit harvest() &&;
    // The threshold a pruned walk may use.
    Score pruning_threshold() const { return buffer_.pruning_threshold(); }

   private:
    TopNBuffer<DocId> buffer_;
    uint32_t segment_ord_;
  };

  // What the segments of one search share: the lowest score a document
  // needs to enter the best `limit` of the segments collected so far.
  struct SearchState {
    std::atomic<Score> threshold{-std::numeric_limits<Score>::infinity()};
  };

  bool requires_scoring() const { return true; }
  Segment segment_collector(uint32_t segment_ord, const SegmentReader&) const { return Segment(limit_, segment_ord); }
  std::shared_ptr<SearchState> new_search_state() const { return std::make_shared<SearchState>(); }
  // Alone, the collector lets the weight prune (block-max WAND for term
  // disjunctions): only documents that can still enter the best `limit`
  // are reported. With `state`, the threshold reached in the segments
  // collected before is the starting point (documents that tie with it may
  // rank before it when segments run in parallel, so ties are kept).
  Result<Fruit> collect_segment(const Weight& weight, uint32_t segment_ord, const SegmentReader& reader,
                                SearchState* state = nullptr) const;
  // The best `limit` of all segments in ranking order.
  Output merge_fruits(std::vector<Fruit> fruits) const;
  size_t limit() const { return limit_; }

 private:
  explicit TopScoreCollector(size_t limit) : limit_(limit) {}
  size_t limit_;
};

class CountCollector {
 public:
  using Fruit = uint64_t;
  using Output = uint64_t;

  class Segment {
   public:
    void collect(DocId, Score) { ++count_; }
    void collect_block(std::span<const DocId> docs) { count_ += docs.size(); }
    Fruit harvest() && { return count_; }

   private:
    uint64_t count_ = 0;
  };

  bool requires_scoring() const { return false; }
  Segment segment_collector(uint32_t, const SegmentReader&) const { return Segment(); }
  // Alone, the weight's own count answers (a term without deletions reads
  // no postings).
  Result<Fruit> collect_segment(const Weight& weight, uint32_t segment_ord, const SegmentReader& reader) const;
  Output merge_fruits(std::vector<Fruit> fruits) const;
};

class DocSetCollector {
 public:
  using Fruit = std::pair<uint32_t, std::unordered_set<DocId>>;
  using Output = std::unordered_set<DocAddress>;

  class Segment {
   public:
    explicit Segment(uint32_t segment_ord) : segment_ord_(segment_ord) {}
    void collect(DocId doc, Score) { docs_.insert(doc); }
    void collect_block(std::span<const DocId> docs) { docs_.insert(docs.begin(), docs.end()); }
    Fruit harvest() && { return {segment_ord_, std::move(docs_)}; }

   private:
    uint32_t segment_ord_;
    std::unordered_set<DocId> docs_;
  };

  bool requires_scoring() const { return false; }
  Segment segment_collector(uint32_t segment_ord, const SegmentReader&) const { return Segment(segment_ord); }
  Result<Fruit> collect_segment(const Weight& weight, uint32_t segment_ord, const SegmentReader& reader) const;
  Output merge_fruits(std::vector<Fruit> fruits) const;
};

// Two collectors fed in one pass: scores are computed when either needs
// them; every document reaches both.
template <class A, class B>
class CollectorPair {
 public:
  using Fruit = std::pair<typename A::Fruit, typename B::Fruit>;
  using Output = std::pair<typename A::Output, typename B::Output>;

  CollectorPair(A first, B second) : first_(std::move(first)), second_(std::move(second)) {}

  class Segment {
   public:
    Segment(typename A::Segment first, typename B::Segment second)
        : first_(std::move(first)), second_(std::move(second)) {}
    void collect(DocId doc, Score score) {
      first_.collect(doc, score);
      second_.collect(doc, score);
    }
    void collect_block(std::span<const DocId> docs) {
      first_.collect_block(docs);
      second_.collect_block(docs);
    }
    Fruit harvest() && { return {std::move(first_).harvest(), std::move(second_).harvest()}; }

   private:
    typename A::Segment first_;
    typename B::Segment second_;
  };

  bool requires_scoring() const { return first_.requires_scoring() || second_.requires_scoring(); }
  Segment segment_collector(uint32_t segment_ord, const SegmentReader& reader) const {
    return Segment(first_.segment_collector(segment_ord, reader), second_.segment_collector(segment_ord, reader));
  }
  Result<Fruit> collect_segment(const Weight& weight, uint32_t segment_ord, const SegmentReader& reader) const {
    Segment segment = segment_collector(segment_ord, reader);
    QUILLON_TRY(collect_alive(weight, reader, requires_scoring(), segment));
    return std::move(segment).harvest();
  }
  Output merge_fruits(std::vector<Fruit> fruits) const {
    std::vector<typename A::Fruit> firsts;
    std::vector<typename B::Fruit> seconds;
    for (Fruit& fruit : fruits) {
      firsts.push_back(std::move(fruit.first));
      seconds.push_back(std::move(fruit.second));
    }
    return {first_.merge_fruits(std::move(firsts)), second_.merge_fruits(std::move(seconds))};
  }

 private:
  A first_;
  B second_;
};

template <class A, class B>
CollectorPair<A, B> collect_both(A first, B second) {
  return CollectorPair<A, B>(std::move(first), std::move(second));
}

}  // namespace quillon
