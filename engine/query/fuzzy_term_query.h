// FuzzyTermQuery: the documents holding, in the field of its term, a term
// within a small edit distance of the query term's text (0, 1 or 2 edits of
// Unicode characters, an exchange of two neighbours counting as one edit or
// as two), or in prefix mode a term that begins with such a text.
//
// Component `query`. It compiles to an AutomatonWeight over a Levenshtein
// DFA of the term's text; every match scores the same. The automaton
// builders depend only on the distance and the exchange rule, so one
// process-wide table holds the six of them, each made once, on first use.
//
// The DFA grows with the text (a few dozen states of 1 KiB per character at
// distance 2), so texts longer than kMaxFuzzyTextChars characters are
// refused, and a walk matches at most kMaxMatchedTerms terms per segment
// (automaton_weight.h).
//
// Thread safety: the query and its weights are immutable; the builder table
// is filled under a one-time initialisation per cell and then read freely.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/levenshtein/levenshtein_automaton.h"
#include "engine/query/weight.h"

namespace quillon {

inline constexpr size_t kMaxFuzzyTextChars = 255;

// The process-wide builder of (distance, exchange rule). REQUIRES: distance
// at most 2.
const LevenshteinAutomatonBuilder& levenshtein_builder(uint8_t distance, bool transposition_cost_one);

class FuzzyTermQuery final : public Query {
 public:
  FuzzyTermQuery(Term term, uint8_t distance, bool transposition_cost_one, bool prefix)
      : term_(std::move(term)), distance_(distance), transposition_cost_one_(transposition_cost_one), prefix_(prefix) {}

  std::unique_ptr<Query> box_clone() const override { return std::make_unique<FuzzyTermQuery>(*this); }
  // FuzzyTermQuery { term: Term(...), distance: 1, transposition_cost_one:
  // true, prefix: false }
  std::string debug_string() const override;
  // InvalidArgument for a distance of 3 or more ("Levenshtein distance of
  // {d} is not allowed. Choose a value less than 3"), a term that is not
  // text ("The fuzzy term query requires a string term."), a JSON term
  // whose leaf is not text ("The fuzzy term query requires a string path
  // type for a json term. Found {type}") or not UTF-8 ("Failed to convert
  // json term value bytes to utf8 string."), and a text longer than
  // kMaxFuzzyTextChars characters. The scoring mode is not consulted.
  Result<std::unique_ptr<Weight>> weight(const ScoringMode& mode) const override;

  const Term& term() const { return term_; }

 private:
  Term term_;
  uint8_t distance_;
  bool transposition_cost_one_;
  bool prefix_;
};

}  // namespace quillon
