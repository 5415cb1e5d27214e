// The value types a query is compiled with: DocAddress, the BM25
// statistics provider, the searcher view and the scoring mode.
//
// Component `query`. A searcher lives above this component (engine/searcher);
// queries reach it only through SearcherView, which it implements.
//
// Thread safety: ScoringMode holds plain references, valid for the one
// Query::weight call it is passed to.
#pragma once

#include <atomic>
#include <compare>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/common/result.h"
#include "engine/query/doc_set.h"
#include "engine/reader/segment_reader.h"
#include "engine/index/doc_address.h"
#include "engine/schema/field.h"
#include "engine/schema/schema.h"
#include "engine/schema/term.h"

namespace quillon {

// The index-wide statistics BM25 reads.
class ScoringStatistics {
 public:
  virtual ~ScoringStatistics() = default;
  // Tokens of `field` over the whole index.
  virtual Result<uint64_t> total_num_tokens(Field field) const = 0;
  // Documents of the index, deleted ones included.
  virtual Result<uint64_t> total_num_docs() const = 0;
  // Documents holding `term`, deleted ones included.
  virtual Result<uint64_t> doc_freq(const Term& term) const = 0;
};

// What queries need of a searcher: its schema, its segments in order (a
// DocAddress's segment_ord is the position here) and its statistics, which
// are those of its segments: a term's doc_freq is the sum of the term's
// document frequencies in the segments' dictionaries.
class SearcherView : public ScoringStatistics {
 public:
  virtual const Schema& schema() const = 0;
  virtual const std::vector<SegmentReader>& segment_readers() const = 0;
  // REQUIRES: ord < segment_readers().size() (else the thread stops).
  const SegmentReader& segment_reader(uint32_t ord) const;
};

// How Query::weight compiles: with BM25 statistics, or for the set of
// matching documents only; and the search's cancel flag, if it has one.
class ScoringMode {
 public:
  // Scores wanted; the searcher is its own statistics provider.
  static ScoringMode enabled(const SearcherView& searcher) { return enabled(searcher, searcher); }
  static ScoringMode enabled(const SearcherView& searcher, const ScoringStatistics& statistics) {
    return ScoringMode(true, &searcher.schema(), &searcher, &statistics);
  }
  static ScoringMode disabled(const Schema& schema, const SearcherView* searcher = nullptr) {
    return ScoringMode(false, &schema, searcher, nullptr);
  }

  bool is_enabled() const { return enabled_; }
  const Schema& schema() const { return *schema_; }
  // Present when enabled; may be present when disabled.
  const SearcherView* searcher() const { return searcher_; }
  // Present exactly when enabled.
  const ScoringStatistics* statistics() const { return statistics_; }
  // Whether the statistics are the searcher's own: document frequencies
  // may then be summed from its segments' dictionaries.
  bool statistics_from_searcher() const {
    return statistics_ != nullptr && statistics_ == static_cast<const ScoringStatistics*>(searcher_);
  }

  // The same mode carrying `cancel` (null: none). Weights that walk many
  // dictionary terms per segment (ranges over the inverted index) stop with
  // an error once it is set; the flag must outlive every weight compiled
  // with this mode.
  ScoringMode with_cancel_flag(const std::atomic<bool>* cancel) const {
    ScoringMode mode = *this;
    mode.cancel_ = cancel;
    return mode;
  }
  const std::atomic<bool>* cancel_flag() const { return cancel_; }

 private:
  ScoringMode(bool enabled, const Schema* schema, const SearcherView* searcher, const ScoringStatistics* statistics)
      : enabled_(enabled), schema_(schema), searcher_(searcher), statistics_(statistics) {}

  bool enabled_;
  const Schema* schema_;
  const SearcherView* searcher_;
  const ScoringStatistics* statistics_;
  const std::atomic<bool>* cancel_ = nullptr;
};

// A 32-bit float as debug texts write it: the shortest decimal that reads
// back as the same value, never with an exponent, without a point when
// whole ("2", "0.5").
std::string float_text(float value);

}  // namespace quillon
