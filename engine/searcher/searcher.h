// Searcher: an immutable snapshot of one index for searching, counting,
// fetching stored documents and term statistics.
//
// Component `searcher` owns the Searcher, the IndexReader that keeps the
// current Searcher and follows commits (index_reader.h), searcher
// generations and their inventory (generation.h) and warming (warming.h).
// It may include the engine components below it: common, core, directory,
// schema, index, store, reader, query and collector.
//
//   IndexReader reader = IndexReaderBuilder(index).build().value();
//   std::shared_ptr<const Searcher> searcher = reader.searcher();
//   auto [top, count] = searcher->search(query, collect_both(
//       TopScoreCollector::with_limit(10), CountCollector())).value();
//   CompactDoc doc = searcher->doc(top[0].second).value();
//
// A search runs on the executor of its Index (the single-thread one: the
// calling thread, segment after segment). Term statistics are sums over the
// segments, deleted documents included.
//
// Thread safety: immutable and shared by reference count; any number of
// searches may run on one Searcher at once, from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <numeric>
#include <vector>

#include "engine/collector/collector.h"
#include "engine/document/compact_doc.h"
#include "engine/index/index.h"
#include "engine/query/weight.h"
#include "engine/reader/segment_reader.h"
#include "engine/searcher/generation.h"
#include "engine/store/store_reader.h"

namespace quillon {

class Searcher final : public SearcherView {
 public:
  // The segment readers and their store readers in the same order; the
  // generation must name exactly these segments (else the thread stops:
  // "Set of segments referenced by this Searcher and its SearcherGeneration
  // must match").
  Searcher(Index index, std::vector<SegmentReader> segment_readers, std::vector<StoreReader> store_readers,
           std::shared_ptr<const SearcherGeneration> generation);

  const Schema& schema() const override { return schema_; }
  const std::vector<SegmentReader>& segment_readers() const override { return segment_readers_; }
  const Index& index() const { return index_; }
  const SearcherGeneration& generation() const { return *generation_; }

  // Compiles `query` once (with scores when the collector needs them), runs
  // the collector over every segment in order and merges the fruits.
  // `cancel` (may be null) is the search's cancel flag, handed to the
  // weights (ScoringMode::with_cancel_flag).
  template <class C>
  Result<typename C::Output> search(const Query& query, const C& collector,
                                    const std::atomic<bool>* cancel = nullptr) const {
    return search_with_executor(query, collector, index_.executor(), cancel);
  }
  template <class C>
  Result<typename C::Output> search_with_executor(const Query& query, const C& collector, const Executor& executor,
                                                  const std::atomic<bool>* cancel = nullptr) const {
    const ScoringMode mode =
        (collector.requires_scoring() ? ScoringMode::enabled(*this) : ScoringMode::disabled(schema_, this))
            .with_cancel_flag(cancel);
    QUILLON_TRY_ASSIGN(const std::unique_ptr<Weight> weight, query.weight(mode));
    std::vector<uint32_t> ords(segment_readers_.size());
    std::iota(ords.begin(), ords.end(), 0u);
    // Collectors whose segments share state for one search (the top-score
    // collector's threshold) get a fresh one.
    auto state = [&collector] {
      if constexpr (requires { collector.new_search_state(); }) {
        return collector.new_search_state();
      } else {
        return nullptr;
      }
    }();
    QUILLON_TRY_ASSIGN(std::vector<typename C::Fruit> fruits,
                       executor.map(
                           [&](uint32_t ord) -> Result<typename C::Fruit> {
                             if constexpr (requires { collector.new_search_state(); }) {
                               return collector.collect_segment(*weight, ord, segment_readers_[ord], state.get());
                             } else {
                               return collector.collect_segment(*weight, ord, segment_readers_[ord]);
                             }
                           },
                           std::move(ords)));
    return collector.merge_fruits(std::move(fruits));
  }

  // Documents holding `term` over all segments, deleted ones included.
  Result<uint64_t> doc_freq(const Term& term) const override;
  Result<uint64_t> total_num_tokens(Field field) const override;
  // The sum of the segments' max_doc.
  Result<uint64_t> total_num_docs() const override;

  // The stored document at `address`. An address outside this searcher
  // (segment ordinal or doc id) is DataCorruption.
  Result<CompactDoc> doc(DocAddress address) const;

 private:
  Index index_;
  Schema schema_;
  std::vector<SegmentReader> segment_readers_;
  std::vector<StoreReader> store_readers_;
  std::shared_ptr<const SearcherGeneration> generation_;
};

}  // namespace quillon
