/*
 * Turns the matches of each segment into a fruit and merges the fruits into the final answer. For
 * top scores, a segment keeps its best entries in a heap and returns a threshold to the weight
 * after each document; segments given the same SearchState raise one atomic threshold together.
 * Counting asks the weight directly, while the document set gathers alive matches through
 * collect_alive.
 */
#include "engine/collector/collector.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quillon {

// With a limit of 0, collect_segment would take an empty heap for a full one and read its missing
// root.
TopScoreCollector TopScoreCollector::with_limit(size_t limit) {
  if (limit == 0) panic("Limit must be greater than 0");
  return TopScoreCollector(limit);
}

TopScoreCollector::Fruit TopScoreCollector::Segment::harvest() && {
  Fruit fruit;
  for (const auto& [score, doc] : std::move(buffer_).into_vec()) fruit.emplace_back(score, DocAddress{segment_ord_, doc});
  return fruit;
}

Result<TopScoreCollector::Fruit> TopScoreCollector::collect_segment(const Weight& weight, uint32_t segment_ord,
                                                                    const SegmentReader& reader,
                                                                    SearchState* state) const {
  // The best `limit` so far as a heap whose root ranks last: once full, its
  // score is the threshold to beat. Documents come in increasing order, so
  // a later document with the root's score ranks after it and may be
  // skipped, exactly as the buffer would skip it.
  std::vector<std::pair<Score, DocId>> heap;
  heap.reserve(limit_);
  // The standard heap functions put the greatest element in front; with ranks_before as their
  // "less", that is the entry ranking last.
  const auto ranks_later = [](const std::pair<Score, DocId>& a, const std::pair<Score, DocId>& b) {
    return ranks_before(a.first, a.second, b.first, b.second);
  };
  const std::optional<AliveBitSet>& alive = reader.alive_bitset();
  const Score no_threshold = -std::numeric_limits<Score>::infinity();
  // Scores equal to another segment's threshold stay eligible. The shared
  // value changes rarely: its eligible bound is computed once per change.
  Score seen = no_threshold;
  Score seen_eligible = no_threshold;
  const auto shared = [state, no_threshold, &seen, &seen_eligible]() {
    if (state == nullptr) return no_threshold;
    const Score t = state->threshold.load(std::memory_order_relaxed);
    if (!(t == seen)) {
      seen = t;
      // Steps just below the shared score: at a threshold of 2, a document scoring exactly 2 still
      // beats the bound.
      seen_eligible = t == no_threshold ? t : std::nextafter(t, no_threshold);
    }
    return seen_eligible;
  };
  const auto publish = [state](Score t) {
    if (state == nullptr || std::isnan(t)) return;
    Score current = state->threshold.load(std::memory_order_relaxed);
    // A failed exchange reloads current, so the loop ends once another thread has stored t or
    // more; the threshold only rises.
    while (t > current && !state->threshold.compare_exchange_weak(current, t, std::memory_order_relaxed)) {
    }
  };
  QUILLON_TRY(weight.for_each_pruning(shared(), reader, [&](DocId doc, Score score) {
    if (!alive || alive->is_alive(doc)) {
      if (heap.size() < limit_) {
        heap.emplace_back(score, doc);
        std::push_heap(heap.begin(), heap.end(), ranks_later);
      } else if (ranks_before(score, doc, heap.front().first, heap.front().second)) {
        std::pop_heap(heap.begin(), heap.end(), ranks_later);
        heap.back() = {score, doc};
        std::push_heap(heap.begin(), heap.end(), ranks_later);
      }
    }
    // Until the heap is full, or while its root is NaN, any number can still enter, so only the
    // shared bound applies. Afterwards the higher bound wins: with a root of 3 just published,
    // shared() gives at least the value just below 3, and the maximum keeps 3, as later ties in
    // this segment lose.
    if (heap.size() < limit_ || std::isnan(heap.front().first)) return shared();
    publish(heap.front().first);
    return std::max(heap.front().first, shared());
  }));
  Fruit fruit;
  for (const auto& [score, doc] : heap) fruit.emplace_back(score, DocAddress{segment_ord, doc});
  return fruit;
}

TopScoreCollector::Output TopScoreCollector::merge_fruits(std::vector<Fruit> fruits) const {
  // Ties are settled by address, so neither the order of the fruits nor the heap order inside them
  // affects the result.
  TopNBuffer<DocAddress> buffer(limit_);
  for (const Fruit& fruit : fruits) {
    for (const auto& [score, address] : fruit) buffer.push(score, address);
  }
  return std::move(buffer).into_sorted();
}

Result<CountCollector::Fruit> CountCollector::collect_segment(const Weight& weight, uint32_t,
                                                              const SegmentReader& reader) const {
  QUILLON_TRY_ASSIGN(const uint32_t count, weight.count(reader));
  // Widened to 64 bits so that the sum over segments can pass the 32-bit range.
  return uint64_t{count};
}

CountCollector::Output CountCollector::merge_fruits(std::vector<Fruit> fruits) const {
  uint64_t total = 0;
  for (uint64_t count : fruits) total += count;
  return total;
}

Result<DocSetCollector::Fruit> DocSetCollector::collect_segment(const Weight& weight, uint32_t segment_ord,
                                                                const SegmentReader& reader) const {
  Segment segment(segment_ord);
  QUILLON_TRY(collect_alive(weight, reader, false, segment));
  return std::move(segment).harvest();
}

DocSetCollector::Output DocSetCollector::merge_fruits(std::vector<Fruit> fruits) const {
  // Summing the sizes first lets one reserve cover all the inserts without rehashing.
  size_t total = 0;
  for (const Fruit& fruit : fruits) total += fruit.second.size();
  Output out;
  out.reserve(total);
  for (const auto& [ord, docs] : fruits) {
    for (DocId doc : docs) out.insert(DocAddress{ord, doc});
  }
  return out;
}

}  // namespace quillon
