#include "engine/collector/collector.h"

namespace quillon {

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
                                                                    const SegmentReader& reader) const {
  Segment segment(limit_, segment_ord);
  const std::optional<AliveBitSet>& alive = reader.alive_bitset();
  QUILLON_TRY(weight.for_each_pruning(-std::numeric_limits<Score>::infinity(), reader, [&](DocId doc, Score score) {
    if (!alive || alive->is_alive(doc)) segment.collect(doc, score);
    return segment.pruning_threshold();
  }));
  return std::move(segment).harvest();
}

TopScoreCollector::Output TopScoreCollector::merge_fruits(std::vector<Fruit> fruits) const {
  TopNBuffer<DocAddress> buffer(limit_);
  for (const Fruit& fruit : fruits) {
    for (const auto& [score, address] : fruit) buffer.push(score, address);
  }
  return std::move(buffer).into_sorted();
}

Result<CountCollector::Fruit> CountCollector::collect_segment(const Weight& weight, uint32_t,
                                                              const SegmentReader& reader) const {
  QUILLON_TRY_ASSIGN(const uint32_t count, weight.count(reader));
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
