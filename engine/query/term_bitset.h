// Gathering the documents of dictionary terms into a bit set: what the range
// weight over the inverted index and the automaton weight do per term, and
// the bound both walks keep.
//
// Component `query`. Postings are opened with doc ids only (no frequencies,
// no positions) and read a block at a time.
//
// A walk over the terms of a field (a fuzzy term, a regular expression, a
// range) takes at most kMaxMatchedTerms terms per segment: one more stops
// it with InvalidArgument "The query matches more than {limit} terms of
// field "{name}" in one segment; make it more specific", so a query that
// matches most of a huge dictionary fails clearly instead of reading every
// postings list of it. A walk given a cancel flag stops, once the flag is
// set, with an I/O error of kind Interrupted ("the search was cancelled").
//
// Thread safety: plain functions; the bit set belongs to the caller, the
// cancel flag is only read.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "engine/common/bitset.h"
#include "engine/common/result.h"
#include "engine/postings/inverted_index_reader.h"
#include "engine/reader/segment_reader.h"
#include "engine/schema/field.h"
#include "engine/termdict/term_info.h"

namespace quillon {

// The terms a fuzzy, regular-expression or range query may match in one
// segment.
inline constexpr uint64_t kMaxMatchedTerms = 100'000;

// Sets the bit of every document of the term. A doc id at or above the bit
// set's capacity (damaged postings) is DataCorruption; the bits set before
// it stay set.
Result<void> insert_term_docs(const InvertedIndexReader& inverted, const TermInfo& info, BitSet& docs);

// Whether a walk that has taken `terms_taken` terms of `field` may take one
// more: the limit error past `max_terms` (none: no limit), the cancel error
// once `cancel` (may be null) is set.
Result<void> check_term_walk(uint64_t terms_taken, std::optional<uint64_t> max_terms,
                             const std::atomic<bool>* cancel, const SegmentReader& reader, Field field);

}  // namespace quillon
