/*
 * Turns a range over terms into a weight and, for fields without a fast column, answers it from
 * the term dictionary. RangeQuery::weight picks the route from the schema entry of the bound's
 * field: the column, the dictionary, or an error. The dictionary weight walks the terms between
 * its bounds, gathers their documents in one bit set and gives each document the same score. The
 * small helpers format bounds and compute the end of a prefix range.
 */
#include "engine/query/range_query.h"

#include "engine/query/const_scorer.h"
#include "engine/query/fast_field_range_query.h"
#include "engine/query/term_bitset.h"

namespace quillon {

std::string bound_debug_string(const Bound<Term>& bound) {
  switch (bound.kind()) {
    case Bound<Term>::Kind::kIncluded:
      return "Included(" + bound.value()->debug_string() + ")";
    case Bound<Term>::Kind::kExcluded:
      return "Excluded(" + bound.value()->debug_string() + ")";
    case Bound<Term>::Kind::kUnbounded:
      break;
  }
  return "Unbounded";
}

std::string bounds_debug_string(const BoundsRange<Term>& bounds) {
  return "BoundsRange { lower_bound: " + bound_debug_string(bounds.lower_bound) +
         ", upper_bound: " + bound_debug_string(bounds.upper_bound) + " }";
}

// Prefers the lower bound and returns null when both sides are open; weight() relies on that to
// refuse a range without bounds.
const Term* first_bound_term(const BoundsRange<Term>& bounds) {
  if (const Term* lower = bounds.lower_bound.value()) return lower;
  return bounds.upper_bound.value();
}

// Gives the smallest byte string above everything that starts with `prefix`, for use as an
// excluded upper bound. Trailing 0xFF bytes cannot be raised, so they are dropped first: {0x61,
// 0xFF} becomes {0x62}. An empty prefix or one made of 0xFF alone has no such end, and nullopt
// means the range stays open.
std::optional<std::vector<uint8_t>> prefix_end(std::span<const uint8_t> prefix) {
  std::vector<uint8_t> end(prefix.begin(), prefix.end());
  while (!end.empty() && end.back() == 0xFF) end.pop_back();
  if (end.empty()) return std::nullopt;
  end.back() += 1;
  return end;
}

// ---- InvertedIndexRangeWeight ----

Result<std::unique_ptr<Scorer>> InvertedIndexRangeWeight::scorer(const SegmentReader& reader, Score boost) const {
  // One bit per document, so a document holding several terms of the range appears once, and the
  // result is in id order whatever the order of the terms.
  BitSet docs = BitSet::with_max_value(reader.max_doc());
  QUILLON_TRY_ASSIGN(const std::shared_ptr<const InvertedIndexReader> inverted, reader.inverted_index(field_));
  auto builder = inverted->term_dictionary().range();
  using Kind = Bound<std::vector<uint8_t>>::Kind;
  if (const auto* lower = bounds_.lower_bound.value()) {
    if (bounds_.lower_bound.kind() == Kind::kIncluded) {
      builder.set_lower_bound_included(*lower);
    } else {
      builder.set_lower_bound_excluded(*lower);
    }
  }
  if (const auto* upper = bounds_.upper_bound.value()) {
    if (bounds_.upper_bound.kind() == Kind::kIncluded) {
      builder.set_upper_bound_included(*upper);
    } else {
      builder.set_upper_bound_excluded(*upper);
    }
  }
  QUILLON_TRY_ASSIGN(auto stream, builder.into_term_streamer());
  uint64_t terms = 0;
  while (true) {
    // Tested before advancing, so a limit of 50 takes at most 50 terms and does not read a further
    // one.
    if (term_limit_ && terms >= *term_limit_) break;
    QUILLON_TRY_ASSIGN(const bool more, stream.advance());
    if (!more) break;
    // Taking the first terms is a bound of its own; an open range is bound
    // like the automaton walks, and both stop when the search is cancelled.
    QUILLON_TRY(check_term_walk(terms, term_limit_ ? std::nullopt : std::optional<uint64_t>(kMaxMatchedTerms),
                                cancel_, reader, field_));
    ++terms;
    QUILLON_TRY(insert_term_docs(*inverted, stream.term_info(), docs));
  }
  // The boost itself is the score of each match. Deletions are not looked at here.
  return std::unique_ptr<Scorer>(std::make_unique<ConstScorer<BitSetDocSet>>(BitSetDocSet(std::move(docs)), boost));
}

Result<Explanation> InvertedIndexRangeWeight::explain(const SegmentReader& reader, DocId doc) const {
  QUILLON_TRY_ASSIGN(std::unique_ptr<Scorer> scorer, this->scorer(reader, 1.0f));
  if (scorer->seek(doc) != doc) return does_not_match(doc);
  return Explanation("RangeQuery", 1.0f);
}

// ---- RangeQuery ----

std::string RangeQuery::debug_string() const { return "RangeQuery { bounds: " + bounds_debug_string(bounds_) + " }"; }

Result<std::unique_ptr<Weight>> RangeQuery::weight(const ScoringMode& mode) const {
  const Term* term = first_bound_term(bounds_);
  if (term == nullptr) return QuillonError::invalid_argument("At least one bound must be set");
  const FieldEntry& entry = mode.schema().get_field_entry(term->field());
  // Comes before the JSON test on purpose: a fast JSON field is served by its column, and only one
  // without a column is refused below. Facets go on to the dictionary even when the field is fast.
  if (entry.is_fast() && term->value_type() != Type::kFacet) {
    return std::unique_ptr<Weight>(std::make_unique<FastFieldRangeWeight>(bounds_));
  }
  if (entry.field_type().code() == FieldType::Code::kJsonObject) {
    return QuillonError::invalid_argument("RangeQuery on JSON is only supported for fast fields currently");
  }
  auto value_bytes = [](const Term& t) {
    const std::span<const uint8_t> bytes = t.serialized_value_bytes();
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
  };
  // The dictionary belongs to one field and is keyed by the bare value, so the bounds are reduced
  // to their value bytes. An open side stays open.
  BoundsRange<std::vector<uint8_t>> bytes{bounds_.lower_bound.map(value_bytes), bounds_.upper_bound.map(value_bytes)};
  // No term limit is passed, so the walk is held to kMaxMatchedTerms instead of stopping quietly
  // after the first terms.
  return std::unique_ptr<Weight>(
      std::make_unique<InvertedIndexRangeWeight>(term->field(), std::move(bytes), std::nullopt, mode.cancel_flag()));
}

}  // namespace quillon
