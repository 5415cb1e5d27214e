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
#include <optional>
#include <utility>
#include <vector>

#include "engine/common/result.h"
#include "engine/index/segment_id.h"
#include "engine/query/scoring.h"
#include "engine/reader/segment_reader.h"
#include "engine/schema/term.h"
#include "engine/termdict/term_info.h"

namespace quillon {

class SegmentTermInfos {
 public:
  // Looks `term` up in each segment of `searcher`; errors of a segment's
  // dictionary are returned.
  static Result<SegmentTermInfos> lookup(const SearcherView& searcher, const Term& term);

  // The entry of `reader`'s segment (nothing inside when the segment does
  // not hold the term); nullptr when the segment was not looked up.
  const std::optional<TermInfo>* find(const SegmentReader& reader) const;
  // Documents holding the term over the looked-up segments, deleted ones
  // included.
  uint64_t doc_freq() const;

 private:
  std::vector<std::pair<SegmentId, std::optional<TermInfo>>> entries_;
};

// The term's TermInfo in `reader`'s segment: from `memo` when it has the
// segment (memo may be null), else from the segment's dictionary.
Result<std::optional<TermInfo>> segment_term_info(const SegmentTermInfos* memo, const SegmentReader& reader,
                                                  const Term& term);

}  // namespace quillon
