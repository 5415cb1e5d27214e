// PhrasePrefixQuery, PhrasePrefixWeight and PhrasePrefixScorer: a phrase
// whose last term is only the beginning of a word, as typed into a search
// box ("big bad wo"*).
//
// Component `query`. The phrase terms must occur exactly as in a phrase
// query (slop 0); the position after the phrase must hold a term of the
// field's dictionary that begins with the prefix's bytes. Per segment the
// prefix is expanded through the dictionary into at most max_expansions
// terms (50), in byte order: the expansion is a deliberate top-50 cut, so a
// prefix shared by more terms finds only the documents of the first 50.
// A query of the prefix alone (no phrase terms) is a range over the term
// dictionary with the same limit.
//
// The head finds documents holding the phrase part: one term's cursor
// (its positions read once per document), or a PhraseScorer for two terms
// or more, whose exact occurrences report the position after their last
// term. The expansion cursors are moved lazily, only for documents the head
// found, and only while they are not already beyond them.
//
// Scores: a one-term head scores 1.0; a longer head scores the BM25 of its
// phrase occurrences (the expansions do not enter the score).
//
// Damaged positions count as no match; the weight's own iteration
// operations then fail with DataCorruption, as for PhraseWeight.
//
// Thread safety: the query and the weight are immutable and may be shared;
// a scorer belongs to one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/query/phrase_query.h"

namespace quillon {

inline constexpr uint32_t kDefaultMaxExpansions = 50;

class PhrasePrefixScorer final : public Scorer {
 public:
  // The phrase part of one term.
  struct SingleTermHead {
    uint32_t shift;  // prefix offset - term offset
    SegmentPostings postings;
    std::vector<uint32_t> shifted_positions;  // filled on demand
  };
  using Head = std::variant<SingleTermHead, std::unique_ptr<PhraseScorer>>;

  // Stands on its first match.
  PhrasePrefixScorer(Head head, std::vector<SegmentPostings> expansions, uint32_t expansion_shift);

  DocId advance() override;
  DocId seek(DocId target) override;
  SeekExact seek_exact(DocId target) override;
  DocId doc() const override;
  uint32_t size_hint() const override;
  uint64_t cost() const override { return size_hint(); }
  Score score() override;

  // Whether the head's current document continues with an expansion;
  // stores match_count.
  bool prefix_match();
  // (phrase occurrence, expansion occurrence) pairs of the current
  // document.
  uint32_t match_count() const { return match_count_; }
  std::optional<QuillonError> damage() const override;

 private:
  // Moves the head without testing the prefix.
  DocId head_advance();
  DocId head_seek(DocId target);
  // The head's candidate positions of the current document; false when
  // they are damaged.
  std::vector<uint32_t>* head_positions();
  bool read_shifted(SegmentPostings& postings, uint32_t shift, std::vector<uint32_t>& out);

  std::vector<SegmentPostings> expansions_;
  std::vector<uint32_t> expansion_positions_;
  Head head_;
  uint32_t expansion_shift_;
  uint32_t match_count_ = 0;
  std::optional<QuillonError> damage_;
};

class PhrasePrefixWeight final : public Weight {
 public:
  PhrasePrefixWeight(std::vector<PhraseTerm> phrase_terms, PhraseTerm prefix, std::optional<Bm25Weight> similarity,
                     uint32_t max_expansions)
      : phrase_terms_(std::move(phrase_terms)),
        prefix_(std::move(prefix)),
        similarity_(std::move(similarity)),
        max_expansions_(max_expansions) {}

  // Nothing when a phrase term is missing from the segment.
  Result<std::unique_ptr<PhrasePrefixScorer>> prefix_scorer(const SegmentReader& reader, Score boost) const;

  Result<std::unique_ptr<Scorer>> scorer(const SegmentReader& reader, Score boost) const override;
  // "Phrase Prefix Scorer" with the score and, when scoring, the BM25
  // detail of the phrase terms.
  Result<Explanation> explain(const SegmentReader& reader, DocId doc) const override;
  Result<uint32_t> count(const SegmentReader& reader) const override;
  Result<void> for_each(const SegmentReader& reader, ScoreCallback callback) const override;
  Result<void> for_each_no_score(const SegmentReader& reader, BlockCallback callback) const override;
  Result<void> for_each_pruning(Score threshold, const SegmentReader& reader,
                                PruningCallback callback) const override;

 private:
  std::vector<PhraseTerm> phrase_terms_;
  PhraseTerm prefix_;
  std::optional<Bm25Weight> similarity_;
  uint32_t max_expansions_;
};

class PhrasePrefixQuery final : public Query {
 public:
  // Sorts the pairs by offset (stable) and takes the last as the prefix.
  // An empty list stops the thread with "A phrase prefix query is required
  // to have at least one term."; terms of several fields with "All terms
  // from a phrase query must belong to the same field".
  explicit PhrasePrefixQuery(std::vector<PhraseTerm> terms);

  std::unique_ptr<Query> box_clone() const override { return std::make_unique<PhrasePrefixQuery>(*this); }
  // PhrasePrefixQuery { field: Field(0), phrase_terms: [...], prefix: (2,
  // Term(...)), max_expansions: 50 }
  std::string debug_string() const override;
  // Without phrase terms: an InvertedIndexRangeWeight from the prefix
  // (included) to its prefix end (excluded), at most max_expansions terms.
  // Otherwise SchemaError when the field does not record positions.
  Result<std::unique_ptr<Weight>> weight(const ScoringMode& mode) const override;
  // The phrase terms (not the prefix), positions needed.
  void query_terms(FnRef<void(const Term&, bool)> visitor) const override;

  Field field() const { return field_; }
  const std::vector<PhraseTerm>& phrase_terms() const { return phrase_terms_; }
  const PhraseTerm& prefix() const { return prefix_; }
  uint32_t max_expansions() const { return max_expansions_; }
  void set_max_expansions(uint32_t max_expansions) { max_expansions_ = max_expansions; }

 private:
  Field field_;
  std::vector<PhraseTerm> phrase_terms_;
  PhraseTerm prefix_;
  uint32_t max_expansions_ = kDefaultMaxExpansions;
};

}  // namespace quillon
