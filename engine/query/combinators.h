// The remaining combinator scorers the boolean weight builds its trees
// from: Exclusion, RequiredOptionalScorer and MinimumMatchUnion, and the
// operations that turn a clause list into a scorer (union_scorers,
// into_boxed_scorer, include_all_docs).
//
// Component `query`. None of these scorers looks at deletions while
// iterating; only count() with the alive set leaves deleted documents out.
//
// Thread safety: scorers belong to the thread that collects their segment.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/query/doc_set.h"
#include "engine/query/score_combiner.h"
#include "engine/query/term_query.h"

namespace quillon {

// A term-only disjunction whose members all read frequencies stays a plain
// list (pruned collection runs block-max WAND over it); anything else is
// one boxed scorer.
struct CombinedScorer {
  std::vector<std::unique_ptr<TermScorer>> term_scorers;
  std::unique_ptr<Scorer> boxed;
  bool is_term_scorers() const { return boxed == nullptr; }
};

// REQUIRES: a non-empty list.
CombinedScorer union_scorers(std::vector<std::unique_ptr<Scorer>> scorers, CombinerKind kind, uint32_t num_docs);
std::unique_ptr<Scorer> into_boxed_scorer(CombinedScorer combined, CombinerKind kind, uint32_t num_docs);
// An optional union with no required side: unchanged when no all-documents
// scorer was removed from the Should clauses (`removed_all` 0); otherwise
// every document matches: an AllScorer without scores, else a union of u
// and an AllScorer.
CombinedScorer include_all_docs(CombinedScorer optional, uint32_t removed_all, uint32_t max_doc, uint32_t num_docs,
                                bool scoring_enabled, CombinerKind kind);

// The included scorer's documents minus those any excluded set contains;
// the excluded sets are only probed with seek_exact. Starts on its first
// document that is not excluded. `excluded`: one term scorer, one scorer or
// several (each non-null).
std::unique_ptr<Scorer> make_exclusion(std::unique_ptr<Scorer> included, std::vector<std::unique_ptr<Scorer>> excluded);

// The required scorer's documents; the optional scorer adds its score where
// it matches too (moved only by score(), at most once per document).
std::unique_ptr<Scorer> make_required_optional(std::unique_ptr<Scorer> required, std::unique_ptr<Scorer> optional,
                                               CombinerKind kind);

// Documents at least `minimum` members contain. One member is returned as
// it is.
std::unique_ptr<Scorer> make_minimum_match_union(std::vector<std::unique_ptr<Scorer>> members, size_t minimum,
                                                 CombinerKind kind);

}  // namespace quillon
