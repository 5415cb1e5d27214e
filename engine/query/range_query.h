// RangeQuery: the documents whose value in one field lies between two
// bounds, every match scoring the same.
//
// Component `query`. The weight is chosen per field: a fast field (a column
// in the fast-field store) is answered from its column by
// FastFieldRangeWeight (fast_field_range_query.h); any other field, and
// facets, by InvertedIndexRangeWeight, which walks the field's term
// dictionary between the bounds and gathers the documents of every term in
// a bit set.
//
// Thread safety: queries and weights are immutable and may be shared;
// scorers belong to one thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/query/weight.h"
#include "engine/schema/term.h"

namespace quillon {

// One end of a range.
template <class T>
class Bound {
 public:
  enum class Kind : uint8_t { kIncluded = 0, kExcluded = 1, kUnbounded = 2 };

  static Bound included(T value) { return Bound(Kind::kIncluded, std::move(value)); }
  static Bound excluded(T value) { return Bound(Kind::kExcluded, std::move(value)); }
  static Bound unbounded() { return Bound(Kind::kUnbounded, std::nullopt); }

  Kind kind() const { return kind_; }
  bool is_unbounded() const { return kind_ == Kind::kUnbounded; }
  bool is_included() const { return kind_ == Kind::kIncluded; }
  bool is_excluded() const { return kind_ == Kind::kExcluded; }
  // nullptr for an open end.
  const T* value() const { return value_ ? &*value_ : nullptr; }

  // The same kind over `f(value)`.
  template <class F>
  auto map(F&& f) const -> Bound<decltype(f(std::declval<const T&>()))> {
    using U = decltype(f(std::declval<const T&>()));
    switch (kind_) {
      case Kind::kIncluded:
        return Bound<U>::included(f(*value_));
      case Kind::kExcluded:
        return Bound<U>::excluded(f(*value_));
      case Kind::kUnbounded:
        break;
    }
    return Bound<U>::unbounded();
  }

  bool operator==(const Bound&) const = default;

 private:
  Bound(Kind kind, std::optional<T> value) : kind_(kind), value_(std::move(value)) {}
  Kind kind_;
  std::optional<T> value_;
};

template <class T>
struct BoundsRange {
  Bound<T> lower_bound = Bound<T>::unbounded();
  Bound<T> upper_bound = Bound<T>::unbounded();

  bool is_unbounded() const { return lower_bound.is_unbounded() && upper_bound.is_unbounded(); }
  bool operator==(const BoundsRange&) const = default;
};

// "Included(<term>)", "Excluded(<term>)" or "Unbounded".
std::string bound_debug_string(const Bound<Term>& bound);
// "BoundsRange { lower_bound: ..., upper_bound: ... }".
std::string bounds_debug_string(const BoundsRange<Term>& bounds);
// The term of the lower bound when present, else of the upper bound;
// nullptr when both are open.
const Term* first_bound_term(const BoundsRange<Term>& bounds);

// The smallest byte string above every string that begins with `prefix`:
// trailing 0xFF bytes dropped, then the last byte incremented. Nothing for
// an empty or all-0xFF prefix (no string bounds them from above).
std::optional<std::vector<uint8_t>> prefix_end(std::span<const uint8_t> prefix);

class InvertedIndexRangeWeight final : public Weight {
 public:
  // `bounds`: keys of the field's dictionary (value bytes without the type
  // code). `term_limit`: when set, only that many terms of the range (the
  // first ones in byte order) are taken in each segment. Otherwise a range
  // of more than kMaxMatchedTerms terms in a segment fails with the limit
  // error of term_bitset.h. `cancel` (may be null; it must outlive the
  // weight): once set, the next term ends the walk with the cancel error.
  InvertedIndexRangeWeight(Field field, BoundsRange<std::vector<uint8_t>> bounds,
                           std::optional<uint64_t> term_limit = std::nullopt,
                           const std::atomic<bool>* cancel = nullptr)
      : field_(field), bounds_(std::move(bounds)), term_limit_(term_limit), cancel_(cancel) {}

  // A ConstScorer over the bit set of every document of every term in
  // range, scoring `boost`.
  Result<std::unique_ptr<Scorer>> scorer(const SegmentReader& reader, Score boost) const override;
  // Value 1.0, "RangeQuery"; InvalidArgument "Document #(doc) does not
  // match" otherwise.
  Result<Explanation> explain(const SegmentReader& reader, DocId doc) const override;

  Field field() const { return field_; }
  const BoundsRange<std::vector<uint8_t>>& bounds() const { return bounds_; }
  const std::optional<uint64_t>& term_limit() const { return term_limit_; }

 private:
  Field field_;
  BoundsRange<std::vector<uint8_t>> bounds_;
  std::optional<uint64_t> term_limit_;
  const std::atomic<bool>* cancel_;
};

class RangeQuery final : public Query {
 public:
  // Nothing is checked here: the bounds are checked when the weight is
  // built.
  explicit RangeQuery(BoundsRange<Term> bounds) : bounds_(std::move(bounds)) {}

  std::unique_ptr<Query> box_clone() const override { return std::make_unique<RangeQuery>(bounds_); }
  // RangeQuery { bounds: BoundsRange { lower_bound: Included(Term(...)),
  // upper_bound: Unbounded } }
  std::string debug_string() const override;
  // A fast field other than a facet: a FastFieldRangeWeight. A JSON field
  // that is not fast: InvalidArgument "RangeQuery on JSON is only supported
  // for fast fields currently". Otherwise an InvertedIndexRangeWeight. A
  // range with both ends open is InvalidArgument "At least one bound must
  // be set" (the query parser never builds one). The inverted-index weight
  // takes the mode's cancel flag.
  Result<std::unique_ptr<Weight>> weight(const ScoringMode& mode) const override;

  const BoundsRange<Term>& bounds() const { return bounds_; }

 private:
  BoundsRange<Term> bounds_;
};

}  // namespace quillon
