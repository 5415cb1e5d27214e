// Gathering the documents of dictionary terms into a bit set: what the range
// weight over the inverted index and the automaton weight do per term.
//
// Component `query`. Postings are opened with doc ids only (no frequencies,
// no positions) and read a block at a time.
//
// Thread safety: plain functions; the bit set belongs to the caller.
#pragma once

#include "engine/common/bitset.h"
#include "engine/common/result.h"
#include "engine/postings/inverted_index_reader.h"
#include "engine/termdict/term_info.h"

namespace quillon {

// Sets the bit of every document of the term. A doc id at or above the bit
// set's capacity (damaged postings) is DataCorruption; the bits set before
// it stay set.
Result<void> insert_term_docs(const InvertedIndexReader& inverted, const TermInfo& info, BitSet& docs);

}  // namespace quillon
