// SegmentTermInfos: one term's TermInfo in every segment of a searcher,
// looked up once when a weight is compiled.
//
// Component `query`. A search asks the term dictionary of every segment for
// the term's document frequency (BM25's statistics) and then again for its
// postings when each segment's scorer is built; a count asks once more. A
// weight compiled with a searcher keeps the answers of the first walk and
// hands them to its scorers, which saves the later walks through the
// dictionary. Entries are keyed by segment id: a segment's files never
// change, so its TermInfo holds for any reader of that segment. A reader of
// another segment finds no entry and its caller looks the term up itself.
//
// Thread safety: immutable once built; shared by the threads of a search.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "engine/common/result.h"
#include "engine/index/segment_id.h"
#include "engine/postings/inverted_index_reader.h"
#include "engine/query/scoring.h"
#include "engine/reader/segment_reader.h"
#include "engine/schema/term.h"
#include "engine/termdict/term_info.h"

namespace quillon {

class SegmentTermInfos {
 public:
  // One segment's answer, with the field's index reader it came from.
  struct Entry {
    SegmentId segment;
    std::optional<TermInfo> info;
    std::shared_ptr<const InvertedIndexReader> inverted;
  };

  // Looks `term` up in each segment of `searcher`; errors of a segment's
  // dictionary are returned.
  static Result<SegmentTermInfos> lookup(const SearcherView& searcher, const Term& term);

  // The entry of `reader`'s segment; nullptr when the segment was not
  // looked up.
  const Entry* entry(const SegmentReader& reader) const;
  // Its TermInfo (nothing inside when the segment does not hold the term);
  // nullptr when the segment was not looked up.
  const std::optional<TermInfo>* find(const SegmentReader& reader) const {
    const Entry* found = entry(reader);
    return found == nullptr ? nullptr : &found->info;
  }
  // Documents holding the term over the looked-up segments, deleted ones
  // included.
  uint64_t doc_freq() const;
  // Tokens of the term's field over the looked-up segments.
  uint64_t total_num_tokens() const;

 private:
  std::vector<Entry> entries_;
};

// The statistics of a searcher that is its own provider (see
// ScoringMode::statistics_from_searcher), answered where they can be from
// the lookups of `terms` (one SegmentTermInfos per term, every segment of
// the searcher): their document frequencies and their field's token total.
// Anything else is asked of `searcher`. Both spans must outlive it.
class LookedUpStatistics final : public ScoringStatistics {
 public:
  LookedUpStatistics(const ScoringStatistics& searcher, std::span<const Term> terms,
                     std::span<const SegmentTermInfos> infos)
      : searcher_(searcher), terms_(terms), infos_(infos) {}

  Result<uint64_t> total_num_tokens(Field field) const override;
  Result<uint64_t> total_num_docs() const override { return searcher_.total_num_docs(); }
  Result<uint64_t> doc_freq(const Term& term) const override;

 private:
  const ScoringStatistics& searcher_;
  std::span<const Term> terms_;
  std::span<const SegmentTermInfos> infos_;
};

// The term's TermInfo in `reader`'s segment: from `memo` when it has the
// segment (memo may be null), else from the segment's dictionary.
Result<std::optional<TermInfo>> segment_term_info(const SegmentTermInfos* memo, const SegmentReader& reader,
                                                  const Term& term);

}  // namespace quillon
