// TermQuery, TermWeight and TermScorer: the documents whose field holds
// one term, scored with BM25.
//
// Component `query`. Per segment the weight picks one of three scorers: a
// TermScorer over the term's postings; an EmptyScorer when the segment does
// not hold the term; or, with scores disabled and the term in every document
// of the segment, an AllScorer that reads no postings at all.
//
// The TermScorer reads its postings 128 documents at a time and knows, for
// the block its skip reader stands on, an upper bound of the scores in it
// (block_max_score), which lets pruned collection skip whole blocks.
//
// Thread safety: the query and the weight are immutable and may be shared;
// a TermScorer belongs to one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include "engine/fieldnorm/fieldnorm_reader.h"
#include "engine/postings/segment_postings.h"
#include "engine/query/bm25.h"
#include "engine/query/segment_term_infos.h"
#include "engine/query/weight.h"
#include "engine/schema/field_type.h"
#include "engine/schema/term.h"
#include "engine/termdict/term_info.h"

namespace quillon {

class TermScorer final : public Scorer {
 public:
  // `segment_average_fieldnorm`: the average field length the segment's
  // writer used for its block maxima (token total / documents), or NaN when
  // the field has no norms in the segment.
  TermScorer(SegmentPostings postings, FieldNormReader fieldnorm_reader, Bm25Weight similarity,
             float segment_average_fieldnorm);
  // Without documents until postings() is opened in place (see
  // InvertedIndexReader::read_postings_into).
  TermScorer(FieldNormReader fieldnorm_reader, Bm25Weight similarity, float segment_average_fieldnorm);
  SegmentPostings& postings() { return postings_; }

  DocId advance() override { return postings_.advance(); }
  DocId seek(DocId target) override { return postings_.seek(target); }
  SeekExact seek_exact(DocId target) override {
    if (target > kMaxSeekTarget) return SeekExact::miss(target);
    const DocId d = postings_.seek(target);
    return d == target ? SeekExact::hit(d) : SeekExact::miss(d);
  }
  size_t fill_buffer(std::span<DocId, DOC_BUFFER_LEN> buffer) override;
  DocId doc() const override { return postings_.doc(); }
  uint32_t size_hint() const override { return postings_.doc_freq(); }
  uint32_t count(const AliveBitSet& alive) override;
  uint32_t count_including_deleted() override;
  std::optional<QuillonError> damage() const override;
  Score score() override { return similarity_.score(fieldnorm_id(doc()), term_freq()); }

  uint32_t term_freq() const { return postings_.term_freq(); }
  // A document outside the segment stops the thread.
  uint8_t fieldnorm_id(DocId doc) const { return fieldnorm_reader_.fieldnorm_id(doc); }
  Score max_score() const { return similarity_.max_score(); }
  // An upper bound of the scores of the block the skip reader stands on.
  Score block_max_score();
  // Last document of the skip reader's block; TERMINATED on the last block.
  DocId last_doc_in_block() const { return postings_.block_cursor().skip_reader().last_doc_in_block(); }
  // Moves only the skip reader to the block that may hold `target`; the
  // block is loaded by the next seek. doc() keeps answering the document
  // that was current before.
  void shallow_seek(DocId target) { postings_.block_cursor().shallow_seek(target); }
  Explanation explain() const { return similarity_.explain(fieldnorm_id(doc()), term_freq()); }
  // Whether the postings decode term frequencies.
  bool reads_term_freqs() const {
    return postings_.block_cursor().freq_reading_option() == FreqReadingOption::kReadFreq;
  }
  const Bm25Weight& similarity() const { return similarity_; }

  // callback(doc, score) from the current document to the end, walking the
  // block arrays directly; consumes the scorer.
  void for_each(ScoreCallback callback);
  // The one-term block-max loop; consumes the scorer.
  void for_each_pruning(Score threshold, PruningCallback callback);

 private:
  SegmentPostings postings_;
  FieldNormReader fieldnorm_reader_;
  Bm25Weight similarity_;
  float segment_average_fieldnorm_;
  float block_bound_shrink_;
};

class TermWeight final : public Weight {
 public:
  // What a segment gets: its term scorer, nothing, or all its documents.
  struct AllMatch {
    uint32_t max_doc;
  };
  struct Empty {};
  using Choice = std::variant<std::unique_ptr<TermScorer>, Empty, AllMatch>;

  TermWeight(Term term, IndexRecordOption option, Bm25Weight similarity, bool scoring_enabled)
      : term_(std::move(term)), index_record_option_(option), similarity_(std::move(similarity)),
        scoring_enabled_(scoring_enabled) {}
  // With the term's TermInfo in the segments of the searcher it was
  // compiled for, so that those segments' dictionaries are not asked again.
  TermWeight(Term term, IndexRecordOption option, Bm25Weight similarity, bool scoring_enabled,
             SegmentTermInfos term_infos)
      : TermWeight(std::move(term), option, std::move(similarity), scoring_enabled) {
    term_infos_ = std::move(term_infos);
  }

  Result<Choice> specialized_scorer(const SegmentReader& reader, Score boost) const;

  Result<std::unique_ptr<Scorer>> scorer(const SegmentReader& reader, Score boost) const override;
  Result<Explanation> explain(const SegmentReader& reader, DocId doc) const override;
  // Without deletes the term dictionary answers; no postings are read.
  Result<uint32_t> count(const SegmentReader& reader) const override;
  Result<void> for_each(const SegmentReader& reader, ScoreCallback callback) const override;
  Result<void> for_each_no_score(const SegmentReader& reader, BlockCallback callback) const override;
  Result<void> for_each_pruning(Score threshold, const SegmentReader& reader,
                                PruningCallback callback) const override;
  // From the TermInfos looked up when the weight was compiled.
  bool known_empty(const SegmentReader& reader) const override;

  const Term& term() const { return term_; }
  bool scoring_enabled() const { return scoring_enabled_; }

 private:
  // The term's TermInfo in the segment, nothing when absent.
  Result<std::optional<TermInfo>> term_info(const SegmentReader& reader) const;

  Term term_;
  IndexRecordOption index_record_option_;
  Bm25Weight similarity_;
  bool scoring_enabled_;
  std::optional<SegmentTermInfos> term_infos_;
};

class TermQuery final : public Query {
 public:
  // `option`: what the postings are read with when scores are wanted.
  TermQuery(Term term, IndexRecordOption option) : term_(std::move(term)), option_(option) {}

  std::unique_ptr<Query> box_clone() const override { return std::make_unique<TermQuery>(term_, option_); }
  // "TermQuery(" + the term's debug text + ")".
  std::string debug_string() const override;
  // SchemaError "Field "name" is not indexed." for a field that is not
  // indexed, except that a fast field that is not indexed, with scores
  // disabled, is answered from its column as the range [term, term]. Scores
  // enabled: BM25 statistics from the mode's provider. Disabled: no
  // statistics read; postings read without frequencies. With a searcher in
  // the mode the term is looked up in each of its segments here, once (see
  // SegmentTermInfos); when the searcher is its own statistics provider,
  // those lookups also give the document frequency.
  Result<std::unique_ptr<Weight>> weight(const ScoringMode& mode) const override;
  Result<std::unique_ptr<TermWeight>> term_weight(const ScoringMode& mode) const;
  void query_terms(FnRef<void(const Term&, bool)> visitor) const override { visitor(term_, false); }

  const Term& term() const { return term_; }
  IndexRecordOption index_record_option() const { return option_; }

 private:
  Term term_;
  IndexRecordOption option_;
};

}  // namespace quillon
