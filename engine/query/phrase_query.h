// PhraseQuery, PhraseWeight and PhraseScorer: the documents in which a
// sequence of terms of one text field occurs at the relative positions the
// query gives, exactly (slop 0) or within a budget of position distance
// (slop), scored with BM25 using the number of phrase occurrences as the
// term frequency.
//
// Component `query`. The scorer intersects the terms' postings (the term
// with the fewest documents leads) and decodes positions only for documents
// that hold every term. Each term's positions are shifted so that an exact
// occurrence makes every term report the same value: with m the largest
// term offset, term i reports its position + m + extra - offset i (extra is
// 0 for phrase queries, 1 inside the phrase-prefix scorer). Exact phrases
// are then intersections of the shifted lists, and a slop measures how far
// shifted positions lie apart. Matches with a slop are decided by a greedy
// merge over the terms in intersection order (rarest first), not by an
// exhaustive search; an exact phrase does not depend on that order.
//
// Damaged positions (a frequency that runs past a term's positions) make the
// document not match; the weight's own iteration operations (count,
// for_each, for_each_no_score, for_each_pruning) then fail with
// DataCorruption once the segment is walked. A phrase scorer nested in a
// boolean query skips such documents silently.
//
// Thread safety: the query and the weight are immutable and may be shared;
// a scorer belongs to one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/fieldnorm/fieldnorm_reader.h"
#include "engine/postings/segment_postings.h"
#include "engine/query/bm25.h"
#include "engine/query/segment_term_infos.h"
#include "engine/query/weight.h"
#include "engine/schema/term.h"

namespace quillon {

// (offset in the phrase, term).
using PhraseTerm = std::pair<uint64_t, Term>;

// Sorts by offset, pairs of equal offsets keeping their order.
void sort_phrase_terms(std::vector<PhraseTerm>& terms);

// The merge of a candidate list with the next term's positions within a
// slop: see PhraseScorer. kUpdate keeps the candidates that stay within the
// slop, kCount counts the matches, kFind stops at the first one (1, or 0
// when there is none). Exposed for tests.
enum class MergeMode : uint8_t { kUpdate, kCount, kFind };
uint32_t merge_positions_with_slop(std::vector<uint32_t>& candidates, std::vector<uint32_t>& distances,
                                   const std::vector<uint32_t>& term_positions, uint32_t slop, MergeMode mode,
                                   std::vector<uint32_t>& merged_positions, std::vector<uint32_t>& merged_distances);

class PhraseScorer final : public Scorer {
 public:
  // `postings`: (offset, cursor with positions) in phrase order, at least
  // two (fewer stops the thread). `similarity` absent: scoring disabled.
  // The scorer stands on its first matching document.
  PhraseScorer(std::vector<std::pair<uint64_t, SegmentPostings>> postings, std::optional<Bm25Weight> similarity,
               FieldNormReader fieldnorms, uint32_t slop, uint32_t extra);

  DocId advance() override;
  DocId seek(DocId target) override;
  SeekExact seek_exact(DocId target) override;
  DocId doc() const override { return members_[0].postings.doc(); }
  // The intersection estimate / (10 × terms).
  uint32_t size_hint() const override;
  // The intersection estimate × 10 × terms.
  uint64_t cost() const override;
  // 1.0 without similarity; else BM25 of the phrase count.
  Score score() override;

  // Whether the phrase occurs in the current document of the intersection;
  // with a similarity it also counts the occurrences.
  bool match_current_doc();

  // After match_current_doc: the shifted positions where the phrase up to
  // its last term may stand, and the last term's shifted positions.
  std::vector<uint32_t>& candidate_positions() { return candidate_positions_; }
  const std::vector<uint32_t>& term_positions() const { return term_positions_; }
  uint32_t match_count() const { return match_count_; }
  // DataCorruption once a document's positions, or a member's postings,
  // were found damaged.
  std::optional<QuillonError> damage() const override;

 private:
  struct Member {
    SegmentPostings postings;
    uint32_t shift;
  };

  // Reads member `i`'s shifted positions of the current document into
  // `out` (cleared first); false on damaged positions.
  bool read_positions(size_t i, std::vector<uint32_t>& out);
  // The lead moved to its next document holding every term.
  DocId intersection_advance();
  // Every member moved to the first document at least `target` they all
  // hold.
  DocId intersection_seek(DocId target);

  // In intersection order: lead, second, others.
  std::vector<Member> members_;
  uint32_t num_docs_;
  std::vector<uint32_t> candidate_positions_;
  std::vector<uint32_t> term_positions_;
  std::vector<uint32_t> candidate_distances_;
  std::vector<uint32_t> merged_positions_;
  std::vector<uint32_t> merged_distances_;
  std::optional<Bm25Weight> similarity_;
  size_t term_count_;
  FieldNormReader fieldnorms_;
  uint32_t match_count_ = 0;
  uint32_t slop_;
  std::optional<QuillonError> damage_;
};

// The field norms a phrase scores with: the field's section when scoring
// (a section shorter than the segment is DataCorruption), else a constant
// id 1 for every document.
Result<FieldNormReader> phrase_fieldnorms(const SegmentReader& reader, Field field, bool scoring);

// The cursors with positions of `terms` in this segment, in list order;
// nothing when one of them is absent (no postings are opened then).
// `term_infos`: empty, or one entry per term from the weight's compilation.
Result<std::optional<std::vector<std::pair<uint64_t, SegmentPostings>>>> open_phrase_postings(
    const SegmentReader& reader, const std::vector<PhraseTerm>& terms,
    std::span<const SegmentTermInfos> term_infos = {});

// SchemaError "Applied phrase query on field "name", which does not have
// positions indexed" unless the field is a text or JSON field indexed with
// positions.
Result<void> check_phrase_field(const Schema& schema, Field field);

class PhraseWeight final : public Weight {
 public:
  PhraseWeight(std::vector<PhraseTerm> phrase_terms, std::optional<Bm25Weight> similarity, uint32_t slop)
      : phrase_terms_(std::move(phrase_terms)), similarity_(std::move(similarity)), slop_(slop) {}
  // With each term's TermInfo in the segments of the searcher it was
  // compiled for (one entry per phrase term).
  PhraseWeight(std::vector<PhraseTerm> phrase_terms, std::optional<Bm25Weight> similarity, uint32_t slop,
               std::vector<SegmentTermInfos> term_infos)
      : phrase_terms_(std::move(phrase_terms)), similarity_(std::move(similarity)), slop_(slop),
        term_infos_(std::move(term_infos)) {}

  // Nothing when a term is missing from the segment.
  Result<std::unique_ptr<PhraseScorer>> open_scorer(const SegmentReader& reader, Score boost) const;

  Result<std::unique_ptr<Scorer>> scorer(const SegmentReader& reader, Score boost) const override;
  // "Phrase Scorer" with the score and, when scoring, the BM25 detail.
  Result<Explanation> explain(const SegmentReader& reader, DocId doc) const override;
  Result<uint32_t> count(const SegmentReader& reader) const override;
  Result<void> for_each(const SegmentReader& reader, ScoreCallback callback) const override;
  Result<void> for_each_no_score(const SegmentReader& reader, BlockCallback callback) const override;
  Result<void> for_each_pruning(Score threshold, const SegmentReader& reader,
                                PruningCallback callback) const override;
  // From the TermInfos looked up when the weight was compiled: a term the
  // segment does not hold.
  bool known_empty(const SegmentReader& reader) const override;

 private:
  std::vector<PhraseTerm> phrase_terms_;
  std::optional<Bm25Weight> similarity_;
  uint32_t slop_;
  std::vector<SegmentTermInfos> term_infos_;
};

class PhraseQuery final : public Query {
 public:
  // Sorts the pairs by offset (stable). Fewer than two pairs stops the
  // thread with "A phrase query is required to have strictly more than one
  // term."; terms of several fields with "All terms from a phrase query
  // must belong to the same field".
  PhraseQuery(std::vector<PhraseTerm> terms, uint32_t slop);

  std::unique_ptr<Query> box_clone() const override { return std::make_unique<PhraseQuery>(*this); }
  // PhraseQuery { field: Field(0), phrase_terms: [(0, Term(...)), ...],
  // slop: 0 }
  std::string debug_string() const override;
  // SchemaError when the field does not record positions (see
  // check_phrase_field).
  Result<std::unique_ptr<Weight>> weight(const ScoringMode& mode) const override;
  void query_terms(FnRef<void(const Term&, bool)> visitor) const override;

  Field field() const { return field_; }
  const std::vector<PhraseTerm>& phrase_terms() const { return phrase_terms_; }
  uint32_t slop() const { return slop_; }

 private:
  Field field_;
  std::vector<PhraseTerm> phrase_terms_;
  uint32_t slop_;
};

// "[(0, Term(...)), (1, Term(...))]".
std::string phrase_terms_debug_string(const std::vector<PhraseTerm>& terms);

}  // namespace quillon
