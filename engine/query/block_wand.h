// block_wand: the dynamically pruned top-score walk over a disjunction of
// term scorers (weak AND with per-block score maxima).
//
// Component `query`. It reports, in increasing document order, the
// documents whose summed score is strictly greater than the threshold in
// force, skipping documents and whole postings blocks whose score upper
// bounds show they cannot beat it. The bounds (TermScorer::max_score and
// block_max_score) are true upper bounds and both sums are added in the
// same order, so the walk reports exactly the documents an exhaustive walk
// with the same threshold would.
//
// Thread safety: one call is one walk over one segment, on the caller's
// thread.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "engine/query/term_query.h"

namespace quillon {

// Takes the scorers (all reading term frequencies); the callback's result
// replaces the threshold. Returns the damage a scorer met (the walk then
// missed documents), nothing after a whole walk.
std::optional<QuillonError> block_wand(std::vector<std::unique_ptr<TermScorer>> scorers, Score threshold,
                                       PruningCallback callback);

}  // namespace quillon
