/*
 * Builds one scorer for a segment out of clauses tagged Must, Should or MustNot, and runs the
 * match, score, explain and prune walks on it. A query turns its clauses into weights; the weight
 * opens their scorers in complex_scorer, takes out those matching everything or nothing, and
 * combines the rest. The result is either a plain list of term scorers or one boxed scorer:
 * for_each_pruning uses the list directly, while scorer, for_each and for_each_no_score box it
 * first. Damage is reported after a walk, so callbacks may have run before an error is returned.
 */
#include "engine/query/boolean_query.h"

#include <algorithm>
#include <array>
#include <typeinfo>
#include <vector>

#include "engine/query/block_wand.h"
#include "engine/query/const_scorer.h"
#include "engine/query/intersection.h"

namespace quillon {
namespace {

// What was taken out of one clause list. The counts outlive the scorers because an all-documents
// clause can still satisfy a minimum, or empty the result when excluded.
struct Removed {
  uint32_t all = 0;
  uint32_t empty = 0;
};

Removed remove_all_and_empty_scorers(std::vector<std::unique_ptr<Scorer>>& scorers) {
  Removed removed;
  // In place, the others keeping their order. Both classes are final: their
  // exact type is enough.
  std::erase_if(scorers, [&removed](const std::unique_ptr<Scorer>& scorer) {
    const std::type_info& type = typeid(*scorer);
    if (type == typeid(AllScorer)) {
      ++removed.all;
      return true;
    }
    if (type == typeid(EmptyScorer)) {
      ++removed.empty;
      return true;
    }
    return false;
  });
  return removed;
}

CombinedScorer boxed(std::unique_ptr<Scorer> scorer) {
  CombinedScorer combined;
  combined.boxed = std::move(scorer);
  return combined;
}

CombinedScorer empty_result() { return boxed(std::make_unique<EmptyScorer>()); }

// An intersection of the list; for an empty list an AllScorer when `k` > 0,
// nothing otherwise.
std::unique_ptr<Scorer> must_side_scorer(std::vector<std::unique_ptr<Scorer>> list, uint32_t k, uint32_t max_doc,
                                         uint32_t num_docs) {
  if (!list.empty()) return make_intersection(std::move(list), num_docs);
  // Any `k` above zero gives one AllScorer, so two all-documents Must clauses score as one. With a
  // non-empty list `k` is ignored: intersecting with every document changes no match.
  if (k > 0) return std::make_unique<AllScorer>(max_doc);
  return nullptr;
}

}  // namespace

// False proves nothing: an empty Should or MustNot clause leaves room for the others, so only Must
// clauses are asked.
bool BooleanWeight::known_empty(const SegmentReader& reader) const {
  for (const auto& [occur, weight] : weights_) {
    if (occur == Occur::kMust && weight->known_empty(reader)) return true;
  }
  return false;
}

Result<CombinedScorer> BooleanWeight::complex_scorer(const SegmentReader& reader, Score boost,
                                                     CombinerKind clause_combiner) const {
  // Nothing matches, whatever the other clauses: open none of them.
  if (known_empty(reader)) return empty_result();
  // Indexed by the numeric value of Occur, so its values must stay within 0 to 2.
  std::array<std::vector<std::unique_ptr<Scorer>>, 3> per_occur;
  for (const auto& [occur, weight] : weights_) {
    QUILLON_TRY_ASSIGN(std::unique_ptr<Scorer> scorer, weight->scorer(reader, boost));
    per_occur[static_cast<size_t>(occur)].push_back(std::move(scorer));
  }
  std::vector<std::unique_ptr<Scorer>>& must = per_occur[static_cast<size_t>(Occur::kMust)];
  std::vector<std::unique_ptr<Scorer>>& should = per_occur[static_cast<size_t>(Occur::kShould)];
  std::vector<std::unique_ptr<Scorer>>& must_not = per_occur[static_cast<size_t>(Occur::kMustNot)];
  const uint32_t max_doc = reader.max_doc();
  const uint32_t num_docs = reader.num_docs();

  const Removed must_removed = remove_all_and_empty_scorers(must);
  if (must_removed.empty > 0) return empty_result();
  // An empty Should scorer just shrinks the list, which the minimum check below notices; an empty
  // MustNot scorer excludes nothing.
  const Removed should_removed = remove_all_and_empty_scorers(should);
  const Removed must_not_removed = remove_all_and_empty_scorers(must_not);
  if (must_not_removed.all > 0) return empty_result();

  // A removed all-documents Should clause matches each document, so it pays one unit of the
  // minimum: 3 with one removed leaves 2, and 1 with two removed leaves 0. Comparing first keeps
  // the unsigned subtraction from wrapping.
  const uint64_t minimum = minimum_number_should_match_ > should_removed.all
                               ? minimum_number_should_match_ - should_removed.all
                               : 0;
  // Minimum 2 over one term and one clause empty in this segment leaves one scorer for two
  // required matches.
  if (minimum > should.size()) return empty_result();

  enum class ShouldKind { kNone, kOptional, kRequired } should_kind = ShouldKind::kNone;
  CombinedScorer should_combined;
  if (minimum == 0 && should.empty()) {
    should_kind = ShouldKind::kNone;
  } else if (minimum == 0) {
    should_kind = ShouldKind::kOptional;
    should_combined = union_scorers(std::move(should), clause_combiner, num_docs);
  } else if (minimum == 1) {
    should_kind = ShouldKind::kRequired;
    should_combined = union_scorers(std::move(should), clause_combiner, num_docs);
  } else if (minimum == should.size()) {
    // Each remaining Should clause has to match, as with 3 of 3, so they join the Must list and
    // the intersection below does the work. A minimum of 1 over a single clause was caught earlier
    // and keeps its union form.
    should_kind = ShouldKind::kNone;
    for (std::unique_ptr<Scorer>& scorer : should) must.push_back(std::move(scorer));
    should.clear();
  } else {
    should_kind = ShouldKind::kRequired;
    should_combined = boxed(make_minimum_match_union(std::move(should), static_cast<size_t>(minimum), clause_combiner));
  }

  CombinedScorer included;
  switch (should_kind) {
    case ShouldKind::kNone: {
      // Should clauses that matched everything count here too: with neither a Must scorer nor
      // another Should left, they alone can supply the documents. If both counts are zero, as with
      // MustNot clauses only, there is nothing to exclude from and the result is empty.
      std::unique_ptr<Scorer> must_side =
          must_side_scorer(std::move(must), must_removed.all + should_removed.all, max_doc, num_docs);
      included = must_side ? boxed(std::move(must_side)) : empty_result();
      break;
    }
    case ShouldKind::kOptional: {
      std::unique_ptr<Scorer> must_side = must_side_scorer(std::move(must), must_removed.all, max_doc, num_docs);
      if (!must_side) {
        included = include_all_docs(std::move(should_combined), should_removed.all, max_doc, num_docs,
                                    scoring_enabled_, clause_combiner);
      } else if (scoring_enabled_) {
        included = boxed(make_required_optional(
            std::move(must_side), into_boxed_scorer(std::move(should_combined), clause_combiner, num_docs), combiner_));
      } else {
        // Without scores an optional Should clause cannot change the result, so its union is
        // dropped.
        included = boxed(std::move(must_side));
      }
      break;
    }
    case ShouldKind::kRequired: {
      std::unique_ptr<Scorer> must_side = must_side_scorer(std::move(must), must_removed.all, max_doc, num_docs);
      if (!must_side) {
        // Left as it came from union_scorers, so a plain term list can reach for_each_pruning
        // unboxed.
        included = std::move(should_combined);
      } else {
        std::vector<std::unique_ptr<Scorer>> members;
        members.push_back(std::move(must_side));
        members.push_back(into_boxed_scorer(std::move(should_combined), clause_combiner, num_docs));
        included = boxed(make_intersection(std::move(members), num_docs));
      }
      break;
    }
  }
  if (must_not.empty()) return included;
  return boxed(make_exclusion(into_boxed_scorer(std::move(included), clause_combiner, num_docs), std::move(must_not)));
}

Result<std::unique_ptr<Scorer>> BooleanWeight::scorer(const SegmentReader& reader, Score boost) const {
  if (weights_.empty()) return std::unique_ptr<Scorer>(std::make_unique<EmptyScorer>());
  if (weights_.size() == 1) {
    const Occur occur = weights_[0].first;
    if (occur == Occur::kMustNot) return std::unique_ptr<Scorer>(std::make_unique<EmptyScorer>());
    // The clause's own scorer only where the minimum cannot refuse it: the
    // other operations apply the minimum, and every path must match the
    // same documents.
    if (minimum_number_should_match_ <= (occur == Occur::kShould ? 1u : 0u)) {
      // A lone Must clause with a minimum of 1 does not get here: complex_scorer finds no Should
      // scorer for it and returns an empty result.
      return weights_[0].second->scorer(reader, boost);
    }
  }
  const CombinerKind kind = scoring_enabled_ ? combiner_ : CombinerKind::kDoNothing;
  QUILLON_TRY_ASSIGN(CombinedScorer combined, complex_scorer(reader, boost, kind));
  return into_boxed_scorer(std::move(combined), kind, reader.num_docs());
}

Result<Explanation> BooleanWeight::explain(const SegmentReader& reader, DocId doc) const {
  QUILLON_TRY_ASSIGN(std::unique_ptr<Scorer> scorer, this->scorer(reader, 1.0f));
  if (scorer->seek(doc) != doc) return does_not_match(doc);
  if (!scoring_enabled_) return Explanation("BooleanQuery with no scoring", 1.0f);
  Explanation explanation("BooleanClause. sum of ...", scorer->score());
  for (const auto& [occur, weight] : weights_) {
    if (occur == Occur::kMustNot) continue;
    // A clause that does not match yields an error, which is skipped, so the details can be fewer
    // than the clauses.
    Result<Explanation> child = weight->explain(reader, doc);
    if (child.ok()) explanation.add_detail(std::move(child).value());
  }
  return explanation;
}

Result<void> BooleanWeight::for_each(const SegmentReader& reader, ScoreCallback callback) const {
  QUILLON_TRY_ASSIGN(CombinedScorer combined, complex_scorer(reader, 1.0f, combiner_));
  std::unique_ptr<Scorer> scorer = into_boxed_scorer(std::move(combined), combiner_, reader.num_docs());
  // The general walk runs only if the term-intersection path declines by returning false; running
  // both would report documents twice.
  if (!for_each_term_intersection(*scorer, callback)) for_each_scorer(*scorer, callback);
  if (auto damage = scorer->damage()) return *damage;
  return {};
}

Result<void> BooleanWeight::for_each_no_score(const SegmentReader& reader, BlockCallback callback) const {
  QUILLON_TRY_ASSIGN(CombinedScorer combined, complex_scorer(reader, 1.0f, CombinerKind::kDoNothing));
  std::unique_ptr<Scorer> scorer = into_boxed_scorer(std::move(combined), combiner_, reader.num_docs());
  for_each_docset_no_score(*scorer, callback);
  if (auto damage = scorer->damage()) return *damage;
  return {};
}

Result<void> BooleanWeight::for_each_pruning(Score threshold, const SegmentReader& reader,
                                             PruningCallback callback) const {
  QUILLON_TRY_ASSIGN(CombinedScorer combined, complex_scorer(reader, 1.0f, combiner_));
  if (combined.is_term_scorers()) {
    if (auto damage = block_wand(std::move(combined.term_scorers), threshold, callback)) return *damage;
  } else {
    for_each_pruning_scorer(threshold, *combined.boxed, callback);
    if (auto damage = combined.boxed->damage()) return *damage;
  }
  return {};
}

// ---- BooleanQuery ----

BooleanQuery::BooleanQuery(std::vector<Clause> subqueries) : subqueries_(std::move(subqueries)) {
  // Tested on the member, as the parameter has been moved from. An empty list passes all_of and
  // gets a minimum of 1; with no clauses nothing matches either way.
  const bool all_should = std::all_of(subqueries_.begin(), subqueries_.end(),
                                      [](const Clause& c) { return c.first == Occur::kShould; });
  minimum_number_should_match_ = all_should ? 1 : 0;
}

// Passes the minimum on explicitly: the one-argument constructor would turn a minimum of 2 over
// Should clauses into 1.
std::unique_ptr<Query> BooleanQuery::box_clone() const {
  std::vector<Clause> clauses;
  for (const auto& [occur, query] : subqueries_) clauses.emplace_back(occur, query->box_clone());
  return std::make_unique<BooleanQuery>(std::move(clauses), minimum_number_should_match_);
}

std::string BooleanQuery::debug_string() const {
  std::string out = "BooleanQuery { subqueries: [";
  for (size_t i = 0; i < subqueries_.size(); ++i) {
    if (i > 0) out += ", ";
    out += "(" + std::string(occur_name(subqueries_[i].first)) + ", " + subqueries_[i].second->debug_string() + ")";
  }
  out += "], minimum_number_should_match: " + std::to_string(minimum_number_should_match_) + " }";
  return out;
}

Result<std::unique_ptr<Weight>> BooleanQuery::weight(const ScoringMode& mode) const {
  std::vector<std::pair<Occur, std::unique_ptr<Weight>>> weights;
  for (const auto& [occur, query] : subqueries_) {
    QUILLON_TRY_ASSIGN(std::unique_ptr<Weight> weight, query->weight(mode));
    weights.emplace_back(occur, std::move(weight));
  }
  return std::unique_ptr<Weight>(std::make_unique<BooleanWeight>(std::move(weights), minimum_number_should_match_,
                                                                 mode.is_enabled(), CombinerKind::kSum));
}

// MustNot clauses are visited too, so the visitor also sees terms that exclude documents.
void BooleanQuery::query_terms(FnRef<void(const Term&, bool)> visitor) const {
  for (const auto& [occur, query] : subqueries_) query->query_terms(visitor);
}

}  // namespace quillon
