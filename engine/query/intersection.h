// Intersection: the documents every member contains, scored with the sum
// of the members' scores.
//
// Component `query`. The members are ordered by cost: the cheapest (the
// lead) is the only one really advanced; every other member is asked with
// seek_exact whether it holds the lead's candidate, and a miss hands the
// lead the document at which that member landed. When the two cheapest
// members are term scorers they are held by their concrete type, so their
// block cursors are used without dynamic dispatch.
//
// Thread safety: belongs to the thread that collects its segment.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "engine/query/doc_set.h"
#include "engine/query/function_ref.h"

namespace quillon {

// An EmptyScorer for no member or no common document, the member itself
// for one, else an intersection standing on the first common document.
// `num_docs` (alive documents of the segment) serves the size estimate.
std::unique_ptr<Scorer> make_intersection(std::vector<std::unique_ptr<Scorer>> members, uint32_t num_docs);

// The estimated size of an intersection of sets of `sizes` over a segment
// of `num_docs` alive documents.
uint32_t intersection_size_estimate(const std::vector<uint32_t>& sizes, uint32_t num_docs);

// Moves every member to the first document all of them contain (TERMINATED
// when none) and returns it. REQUIRES: a non-empty list.
DocId align_members(std::span<DocSet* const> members);

// for_each_scorer() over `scorer` when it is an intersection make_intersection
// built on two term scorers, its calls resolved at compile time; false,
// with nothing called, for any other scorer.
bool for_each_term_intersection(Scorer& scorer, FnRef<void(DocId, Score)> callback);

}  // namespace quillon
