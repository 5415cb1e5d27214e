// AutomatonWeight: the weight of every query that picks the terms of one
// field by running a byte automaton over the field's term dictionary (fuzzy
// terms, regular expressions, term sets).
//
// Component `query`. Per segment the dictionary is walked under the
// automaton (branches where it can no longer match are never entered), the
// documents of every accepted term are gathered in a bit set, and the set is
// served at a constant score: no term statistics are used.
//
// A walk accepts at most `term_limit` terms per segment when one is set
// (fuzzy and regular-expression queries set kMaxMatchedTerms): one more
// accepted term stops the walk with the limit error of term_bitset.h.
// Memory stays one bit per document of the segment whatever the number of
// terms.
//
// Thread safety: the weight and its automaton are immutable and shared;
// all working state is per call.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/query/const_scorer.h"
#include "engine/query/range_query.h"
#include "engine/query/term_bitset.h"
#include "engine/query/weight.h"

namespace quillon {

template <FstAutomaton A>
class AutomatonWeight final : public Weight {
 public:
  AutomatonWeight(Field field, std::shared_ptr<const A> automaton, std::optional<uint64_t> term_limit)
      : field_(field), automaton_(std::move(automaton)), term_limit_(term_limit) {}
  // The walk limited to keys that begin with `json_path` (the path bytes
  // with their end byte 0x00).
  AutomatonWeight(Field field, std::shared_ptr<const A> automaton, std::vector<uint8_t> json_path,
                  std::optional<uint64_t> term_limit)
      : field_(field), automaton_(std::move(automaton)), json_path_(std::move(json_path)), term_limit_(term_limit) {}

  Result<std::unique_ptr<Scorer>> scorer(const SegmentReader& reader, Score boost) const override {
    BitSet docs = BitSet::with_max_value(reader.max_doc());
    QUILLON_TRY_ASSIGN(const std::shared_ptr<const InvertedIndexReader> inverted, reader.inverted_index(field_));
    auto builder = inverted->term_dictionary().search(automaton_);
    if (json_path_) {
      builder.set_lower_bound_included(*json_path_);
      if (std::optional<std::vector<uint8_t>> end = prefix_end(*json_path_)) builder.set_upper_bound_excluded(*end);
    }
    QUILLON_TRY_ASSIGN(auto stream, builder.into_term_streamer());
    uint64_t terms = 0;
    while (true) {
      QUILLON_TRY_ASSIGN(const bool more, stream.advance());
      if (!more) break;
      QUILLON_TRY(check_term_walk(terms, term_limit_, nullptr, reader, field_));
      ++terms;
      QUILLON_TRY(insert_term_docs(*inverted, stream.term_info(), docs));
    }
    return std::unique_ptr<Scorer>(std::make_unique<ConstScorer<BitSetDocSet>>(BitSetDocSet(std::move(docs)), boost));
  }

  // Value 1.0, "AutomatonScorer"; InvalidArgument "Document does not
  // exist" for a document that does not match.
  Result<Explanation> explain(const SegmentReader& reader, DocId doc) const override {
    QUILLON_TRY_ASSIGN(std::unique_ptr<Scorer> scorer, this->scorer(reader, 1.0f));
    if (scorer->seek(doc) != doc) return QuillonError::invalid_argument("Document does not exist");
    return Explanation("AutomatonScorer", 1.0f);
  }

  Field field() const { return field_; }
  const std::shared_ptr<const A>& automaton() const { return automaton_; }

 private:
  Field field_;
  std::shared_ptr<const A> automaton_;
  std::optional<std::vector<uint8_t>> json_path_;
  std::optional<uint64_t> term_limit_;
};

}  // namespace quillon
