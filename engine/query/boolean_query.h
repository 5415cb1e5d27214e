// BooleanQuery and BooleanWeight: sub-queries combined by Occur (Must,
// Should, MustNot) with a minimum number of matching Should clauses.
//
// Component `query`. Per segment the weight builds one scorer tree from the
// clause scorers: all-documents and empty clause scorers are resolved
// symbolically first; Must clauses become an intersection; Should clauses a
// union (a pure disjunction of term scorers stays a plain list, so pruned
// collection runs block-max WAND over it), a minimum-match union, or extra
// Must clauses; MustNot clauses an exclusion.
//
// Thread safety: the query and weight are immutable; scorers belong to one
// thread.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "engine/common/occur.h"
#include "engine/query/combinators.h"
#include "engine/query/weight.h"

namespace quillon {

class BooleanWeight final : public Weight {
 public:
  // `combiner`: DoNothing (term sets: every document scores 1.0) or Sum.
  BooleanWeight(std::vector<std::pair<Occur, std::unique_ptr<Weight>>> weights, uint64_t minimum_number_should_match,
                bool scoring_enabled, CombinerKind combiner)
      : weights_(std::move(weights)),
        minimum_number_should_match_(minimum_number_should_match),
        scoring_enabled_(scoring_enabled),
        combiner_(combiner) {}

  Result<std::unique_ptr<Scorer>> scorer(const SegmentReader& reader, Score boost) const override;
  Result<Explanation> explain(const SegmentReader& reader, DocId doc) const override;
  Result<void> for_each(const SegmentReader& reader, ScoreCallback callback) const override;
  Result<void> for_each_no_score(const SegmentReader& reader, BlockCallback callback) const override;
  Result<void> for_each_pruning(Score threshold, const SegmentReader& reader,
                                PruningCallback callback) const override;
  // A Must clause known to match nothing empties the segment.
  bool known_empty(const SegmentReader& reader) const override;

  // The tree of a segment, with `clause_combiner` for the unions it builds.
  Result<CombinedScorer> complex_scorer(const SegmentReader& reader, Score boost, CombinerKind clause_combiner) const;

 private:
  std::vector<std::pair<Occur, std::unique_ptr<Weight>>> weights_;
  uint64_t minimum_number_should_match_;
  bool scoring_enabled_;
  CombinerKind combiner_;
};

class BooleanQuery final : public Query {
 public:
  using Clause = std::pair<Occur, std::unique_ptr<Query>>;
  // The minimum is 1 when every clause is Should, else 0.
  explicit BooleanQuery(std::vector<Clause> subqueries);
  BooleanQuery(std::vector<Clause> subqueries, uint64_t minimum_number_should_match)
      : subqueries_(std::move(subqueries)), minimum_number_should_match_(minimum_number_should_match) {}

  std::unique_ptr<Query> box_clone() const override;
  // BooleanQuery { subqueries: [(Must, TermQuery(...)), ...],
  // minimum_number_should_match: 1 }
  std::string debug_string() const override;
  Result<std::unique_ptr<Weight>> weight(const ScoringMode& mode) const override;
  void query_terms(FnRef<void(const Term&, bool)> visitor) const override;

  const std::vector<Clause>& clauses() const { return subqueries_; }
  uint64_t minimum_number_should_match() const { return minimum_number_should_match_; }

 private:
  std::vector<Clause> subqueries_;
  uint64_t minimum_number_should_match_;
};

}  // namespace quillon
