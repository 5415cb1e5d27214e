// FastFieldRangeQuery and FastFieldRangeWeight: a range answered from a
// field's column in the fast-field store instead of its term dictionary.
//
// Component `query`. The two bounds become an inclusive range of column
// values in their order-preserving unsigned form (numbers, dates, booleans),
// of dictionary ordinals (text and bytes: each document is then tested with
// one integer comparison), or of 128-bit addresses (IP). The cheapest
// scorer that answers it is picked: nothing (EmptyScorer), every document
// (AllScorer, when the range covers every value of a column that gives each
// document exactly one), or a RangeDocSet. Every match scores the boost.
//
// RangeQuery uses this weight for its fast fields; the search service builds
// FastFieldRangeQuery directly for its numeric filters.
//
// Thread safety: queries and weights are immutable and may be shared;
// scorers belong to one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "engine/columnar/column.h"
#include "engine/query/range_query.h"

namespace quillon {

class FastFieldRangeWeight final : public Weight {
 public:
  explicit FastFieldRangeWeight(BoundsRange<Term> bounds) : bounds_(std::move(bounds)) {}

  // Both bounds open: every document of the segment, scoring 1.0 whatever
  // the boost. A column the segment lacks: no document. Errors:
  // InvalidArgument "Expected term with u64, i64, f64 or date, but got
  // {term}" for a bound of a bool field, "Expected ip address" for an IP
  // bound that is not one, "unsupported value bytes type in json term
  // value_bytes Json" for a JSON leaf of another kind than text, number
  // or date; the column store's errors as they come.
  Result<std::unique_ptr<Scorer>> scorer(const SegmentReader& reader, Score boost) const override;
  // "Const" with the score of a matching document; InvalidArgument
  // "Document #(doc) does not match" otherwise.
  Result<Explanation> explain(const SegmentReader& reader, DocId doc) const override;

 private:
  BoundsRange<Term> bounds_;
};

class FastFieldRangeQuery final : public Query {
 public:
  explicit FastFieldRangeQuery(BoundsRange<Term> bounds) : bounds_(std::move(bounds)) {}

  std::unique_ptr<Query> box_clone() const override { return std::make_unique<FastFieldRangeQuery>(bounds_); }
  // FastFieldRangeQuery { bounds: BoundsRange { ... } }
  std::string debug_string() const override;
  // No check of the field or the bounds here: the scorer reports them.
  Result<std::unique_ptr<Weight>> weight(const ScoringMode&) const override {
    return std::unique_ptr<Weight>(std::make_unique<FastFieldRangeWeight>(bounds_));
  }

  const BoundsRange<Term>& bounds() const { return bounds_; }

 private:
  BoundsRange<Term> bounds_;
};

// The scorer of an inclusive range of a column's unsigned values, after the
// bounds are resolved: EmptyScorer when the range is empty, an AllScorer
// (in a ConstScorer for a boost other than 1.0) when it covers every value
// of a column with exactly one value per document, else a ConstScorer over
// a RangeDocSet.
std::unique_ptr<Scorer> u64_range_scorer(Column<uint64_t> column, Score boost, const BoundsRange<uint64_t>& bounds);

}  // namespace quillon
