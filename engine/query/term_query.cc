/*
 * Compiles a one-term query into a weight and runs that weight segment by segment. TermQuery looks
 * the term up and settles the BM25 weight; TermWeight::specialized_scorer then makes the choice
 * for a segment, and scorer, explain and the for_each methods branch on it. TermScorer moves
 * either by its document cursor or by the block cursor beneath it, which the counting and for_each
 * loops drive directly. Those loops use the scorer up, and damage() has to be asked afterwards,
 * since a broken list can end just like a complete one.
 */
#include "engine/query/term_query.h"

#include <cmath>
#include <limits>

#include "engine/common/text_forms.h"
#include "engine/query/const_scorer.h"
#include "engine/query/range_query.h"

namespace quillon {

// ---- TermScorer ----

TermScorer::TermScorer(SegmentPostings postings, FieldNormReader fieldnorm_reader, Bm25Weight similarity,
                       float segment_average_fieldnorm)
    : postings_(std::move(postings)),
      fieldnorm_reader_(std::move(fieldnorm_reader)),
      similarity_(std::move(similarity)),
      segment_average_fieldnorm_(segment_average_fieldnorm),
      block_bound_shrink_(similarity_.block_bound_shrink(segment_average_fieldnorm)) {}

// The shrink factor is computed from the member similarity_, because the parameter has already
// been moved from. This relies on similarity_ being declared before block_bound_shrink_.
TermScorer::TermScorer(FieldNormReader fieldnorm_reader, Bm25Weight similarity, float segment_average_fieldnorm)
    : fieldnorm_reader_(std::move(fieldnorm_reader)),
      similarity_(std::move(similarity)),
      segment_average_fieldnorm_(segment_average_fieldnorm),
      block_bound_shrink_(similarity_.block_bound_shrink(segment_average_fieldnorm)) {}

// A result below DOC_BUFFER_LEN means the postings have ended. A list that ends exactly with a
// full buffer returns the full length, and 0 on the next call. The cursor is left on the first
// document not copied.
size_t TermScorer::fill_buffer(std::span<DocId, DOC_BUFFER_LEN> buffer) {
  for (size_t i = 0; i < DOC_BUFFER_LEN; ++i) {
    const DocId d = postings_.doc();
    if (d == TERMINATED) return i;
    buffer[i] = d;
    postings_.advance();
  }
  return DOC_BUFFER_LEN;
}

uint32_t TermScorer::count(const AliveBitSet& alive) {
  uint32_t n = 0;
  BlockSegmentPostings& blocks = postings_.block_cursor();
  // Only the first block starts at the cursor; the step resets `i` to 0 for each later one, so
  // documents already passed are not counted.
  for (size_t i = postings_.cur(); blocks.block_len() > 0; i = 0, blocks.advance()) {
    const std::span<const uint32_t> docs = blocks.docs();
    for (; i < docs.size(); ++i) n += alive.is_alive(docs[i]) ? 1 : 0;
  }
  return n;
}

std::optional<QuillonError> TermScorer::damage() const { return postings_.damage(); }

uint32_t TermScorer::count_including_deleted() {
  uint32_t n = 0;
  BlockSegmentPostings& blocks = postings_.block_cursor();
  for (size_t i = postings_.cur(); blocks.block_len() > 0; i = 0, blocks.advance()) {
    // A block of 128 with the cursor at 5 adds 123. The test keeps the unsigned subtraction from
    // wrapping if the cursor stands beyond the block's length.
    n += static_cast<uint32_t>(blocks.block_len() > i ? blocks.block_len() - i : 0);
  }
  return n;
}

// Takes the cheapest bound at hand: the skip entry of a full block, the term-wide maximum while
// the last block is not loaded, or a pass over the last block's documents. The result is stored in
// the block cursor, so asking again for the same block needs no second computation.
Score TermScorer::block_max_score() {
  BlockSegmentPostings& blocks = postings_.block_cursor();
  if (const std::optional<float> cached = blocks.block_max_score_cache()) return *cached;
  const SkipReader& skip = blocks.skip_reader();
  Score bound;
  if (!skip.is_exhausted()) {
    // A full block: its skip entry names its best document. Entries
    // without frequencies or norms carry no usable pair.
    const uint32_t tf = skip.block_max_tf();
    std::optional<Score> from_entry;
    if (tf != std::numeric_limits<uint32_t>::max()) {
      from_entry = similarity_.block_max_bound_with(skip.block_max_fieldnorm_id(), tf, block_bound_shrink_,
                                                    segment_average_fieldnorm_);
    }
    // Without a usable pair the term-wide maximum still bounds the block, only more loosely: fewer
    // blocks are skipped, but no hit is lost.
    bound = from_entry.value_or(similarity_.max_score() * Bm25Weight::kBoundSlackFactor);
  } else if (!blocks.block_is_loaded()) {
    // The skip reader has reached the last block, but its documents are not decoded yet, so there
    // is nothing to take an exact maximum from.
    bound = similarity_.max_score() * Bm25Weight::kBoundSlackFactor;
  } else {
    bound = 0.0f;
    const std::span<const uint32_t> docs = blocks.docs();
    for (size_t i = 0; i < docs.size(); ++i) {
      const Score score = similarity_.score(fieldnorm_id(docs[i]), blocks.freq(i));
      if (score > bound) bound = score;
    }
    // Sums of scores may be added in another order than sums of bounds.
    bound *= Bm25Weight::kBoundSlackFactor;
  }
  blocks.set_block_max_score_cache(bound);
  return bound;
}

void TermScorer::for_each(ScoreCallback callback) {
  BlockSegmentPostings& blocks = postings_.block_cursor();
  for (size_t i = postings_.cur(); blocks.block_len() > 0; i = 0, blocks.advance()) {
    const std::span<const uint32_t> docs = blocks.docs();
    for (; i < docs.size(); ++i) {
      // The document cursor does not follow this loop, so the callback has to rely on its
      // arguments and not on the scorer's doc() or score().
      callback(docs[i], similarity_.score(fieldnorm_reader_.fieldnorm_id(docs[i]), blocks.freq(i)));
    }
  }
}

// Alternates between passing over blocks by their bounds and scoring one block in full. With
// threshold 2.0 and full blocks bounded by 1.5, 1.8 and 2.3, the first two are passed by the skip
// reader alone and the third is loaded. Each threshold the callback returns applies from the next
// document on, so later blocks are held to the raised value.
void TermScorer::for_each_pruning(Score threshold, PruningCallback callback) {
  BlockSegmentPostings& blocks = postings_.block_cursor();
  DocId d = doc();
  while (true) {
    // The tail's bound is its exact maximum, a pass over its documents as
    // costly as scoring them: the tail is scored without it.
    while (!blocks.skip_reader().is_exhausted() && block_max_score() < threshold) {
      d = last_doc_in_block() + 1;
      shallow_seek(d);
    }
    // shallow_seek moved only the skip reader. This seek loads the block and places cur(), from
    // which the loop below starts; when no block was passed over at the start, it stays on the
    // current document.
    d = seek(d);
    if (d == TERMINATED) return;
    // The rest of the block straight from its arrays: the cursor is not
    // moved document by document, since nothing reads it before the next
    // block.
    const uint32_t* docs = blocks.docs().data();
    const uint32_t* freqs = blocks.freqs().data();
    const size_t len = blocks.block_len();
    for (size_t i = postings_.cur(); i < len; ++i) {
      const Score s = similarity_.score(fieldnorm_reader_.fieldnorm_id(docs[i]), freqs[i]);
      // The comparison is strict: a score equal to the threshold is not reported.
      if (s > threshold) threshold = callback(docs[i], s);
    }
    const DocId last = last_doc_in_block();
    // The last block has no successor, and TERMINATED + 1 would not be a document to seek to.
    if (last == TERMINATED) return;
    d = last + 1;
    // Moves the skip reader on before the next round, so that the bound tested there is the next
    // block's and not that of the block just scored.
    shallow_seek(d);
  }
}

// ---- TermWeight ----

Result<std::optional<TermInfo>> TermWeight::term_info(const SegmentReader& reader) const {
  return segment_term_info(term_infos_ ? &*term_infos_ : nullptr, reader, term_);
}

// find() has three outcomes: null for a segment not looked up, an empty optional for a known
// absence, and a filled one. Only the second gives true; false therefore does not promise any
// matches.
bool TermWeight::known_empty(const SegmentReader& reader) const {
  if (!term_infos_) return false;
  const std::optional<TermInfo>* info = term_infos_->find(reader);
  return info != nullptr && !info->has_value();
}

// Tests the cheap outcomes first, so that an absent term or a full match returns before norms or
// postings are read.
Result<TermWeight::Choice> TermWeight::specialized_scorer(const SegmentReader& reader, Score boost) const {
  const SegmentTermInfos::Entry* known = term_infos_ ? term_infos_->entry(reader) : nullptr;
  std::optional<TermInfo> info;
  std::shared_ptr<const InvertedIndexReader> inverted;
  if (known != nullptr) {
    info = known->info;
    inverted = known->inverted;
  } else {
    QUILLON_TRY_ASSIGN(info, term_info(reader));
  }
  if (!info) return Choice(Empty{});
  if (!inverted) {
    QUILLON_TRY_ASSIGN(inverted, reader.inverted_index(term_.field()));
  }
  // doc_freq includes deleted documents, so equality with max_doc means that every id from 0 to
  // max_doc - 1 holds the term. With scoring enabled the postings are still needed for their
  // frequencies.
  if (!scoring_enabled_ && info->doc_freq == reader.max_doc()) return Choice(AllMatch{reader.max_doc()});
  std::optional<FieldNormReader> fieldnorms;
  float segment_average = std::numeric_limits<float>::quiet_NaN();
  if (scoring_enabled_) {
    QUILLON_TRY_ASSIGN(fieldnorms, reader.fieldnorms_readers().section(term_.field()));
    if (fieldnorms) {
      // Every document of the segment needs its id: a shorter section
      // would send a postings document outside it.
      if (fieldnorms->num_docs() < reader.max_doc()) {
        return QuillonError(DataCorruption::comment_only(
            "field norms of field " + quote_text(reader.schema().get_field_name(term_.field())) + " cover " +
            std::to_string(fieldnorms->num_docs()) + " of " + std::to_string(reader.max_doc()) + " documents"));
      }
      // This has to be the average the segment's writer picked its block maxima with, since the
      // block bounds build on it: 1200 tokens over 300 documents give 4.0.
      segment_average = static_cast<float>(inverted->total_num_tokens()) / static_cast<float>(fieldnorms->num_docs());
    }
  }
  // With scores disabled, or no norms in the segment, all documents share one constant norm, so
  // field length does not set them apart.
  if (!fieldnorms) fieldnorms = FieldNormReader::constant(reader.max_doc(), 1);
  Bm25Weight similarity = boost == 1.0f ? similarity_ : similarity_.boost_by(boost);
  // The cursor is opened where it stays.
  auto scorer = std::make_unique<TermScorer>(std::move(*fieldnorms), std::move(similarity), segment_average);
  QUILLON_TRY(inverted->read_postings_into(scorer->postings(), *info, index_record_option_));
  return Choice(std::move(scorer));
}

Result<std::unique_ptr<Scorer>> TermWeight::scorer(const SegmentReader& reader, Score boost) const {
  QUILLON_TRY_ASSIGN(Choice choice, specialized_scorer(reader, boost));
  if (auto* term = std::get_if<std::unique_ptr<TermScorer>>(&choice)) return std::unique_ptr<Scorer>(std::move(*term));
  // `boost` is dropped here without loss: AllMatch arises only when scoring is disabled.
  if (const auto* all = std::get_if<AllMatch>(&choice)) return std::unique_ptr<Scorer>(std::make_unique<AllScorer>(all->max_doc));
  return std::unique_ptr<Scorer>(std::make_unique<EmptyScorer>());
}

Result<Explanation> TermWeight::explain(const SegmentReader& reader, DocId doc) const {
  QUILLON_TRY_ASSIGN(Choice choice, specialized_scorer(reader, 1.0f));
  if (auto* term = std::get_if<std::unique_ptr<TermScorer>>(&choice)) {
    TermScorer& scorer = **term;
    // Landing elsewhere usually means the document lacks the term, but a damaged list can also
    // overshoot it, so damage is ruled out before answering "does not match".
    if (scorer.seek(doc) != doc) {
      if (auto damage = scorer.damage()) return *damage;
      return does_not_match(doc);
    }
    Explanation explanation = scorer.explain();
    explanation.add_context("Term=" + term_.debug_string());
    return explanation;
  }
  // An id at or past max_doc is no document of the segment and falls through to "does not match".
  if (const auto* all = std::get_if<AllMatch>(&choice); all && doc < all->max_doc) {
    return Explanation("AllQuery", 1.0f);
  }
  return does_not_match(doc);
}

Result<uint32_t> TermWeight::count(const SegmentReader& reader) const {
  // doc_freq is the exact count only while nothing is deleted. If a term has 40 documents and 3 of
  // them are deleted, the scan below finds 37.
  if (!reader.alive_bitset()) {
    QUILLON_TRY_ASSIGN(const std::optional<TermInfo> info, term_info(reader));
    return info ? info->doc_freq : 0u;
  }
  QUILLON_TRY_ASSIGN(std::unique_ptr<Scorer> scorer, this->scorer(reader, 1.0f));
  const uint32_t n = scorer->count(*reader.alive_bitset());
  if (auto damage = scorer->damage()) return *damage;
  return n;
}

Result<void> TermWeight::for_each(const SegmentReader& reader, ScoreCallback callback) const {
  QUILLON_TRY_ASSIGN(Choice choice, specialized_scorer(reader, 1.0f));
  if (auto* term = std::get_if<std::unique_ptr<TermScorer>>(&choice)) {
    (*term)->for_each(callback);
    if (auto damage = (*term)->damage()) return *damage;
  } else if (const auto* all = std::get_if<AllMatch>(&choice)) {
    // As in TermScorer::for_each, the alive bit set is not consulted: deleted documents reach the
    // callback too.
    for (DocId d = 0; d < all->max_doc; ++d) callback(d, 1.0f);
  }
  return {};
}

Result<void> TermWeight::for_each_no_score(const SegmentReader& reader, BlockCallback callback) const {
  QUILLON_TRY_ASSIGN(Choice choice, specialized_scorer(reader, 1.0f));
  if (auto* term = std::get_if<std::unique_ptr<TermScorer>>(&choice)) {
    for_each_docset_no_score(**term, callback);
    if (auto damage = (*term)->damage()) return *damage;
  } else if (const auto* all = std::get_if<AllMatch>(&choice)) {
    AllScorer scorer(all->max_doc);
    for_each_docset_no_score(scorer, callback);
  }
  return {};
}

Result<void> TermWeight::for_each_pruning(Score threshold, const SegmentReader& reader,
                                          PruningCallback callback) const {
  QUILLON_TRY_ASSIGN(Choice choice, specialized_scorer(reader, 1.0f));
  if (auto* term = std::get_if<std::unique_ptr<TermScorer>>(&choice)) {
    (*term)->for_each_pruning(threshold, callback);
    if (auto damage = (*term)->damage()) return *damage;
  } else if (std::holds_alternative<AllMatch>(choice)) {
    return QuillonError::invalid_argument("for each pruning should only be called if scoring is enabled");
  }
  return {};
}

// ---- TermQuery ----

std::string TermQuery::debug_string() const { return "TermQuery(" + term_.debug_string() + ")"; }

Result<std::unique_ptr<TermWeight>> TermQuery::term_weight(const ScoringMode& mode) const {
  const FieldEntry& entry = mode.schema().get_field_entry(term_.field());
  if (!entry.is_indexed()) {
    return QuillonError::schema_error("Field " + quote_text(entry.name()) + " is not indexed.");
  }
  std::optional<SegmentTermInfos> infos;
  if (mode.searcher() != nullptr) {
    QUILLON_TRY_ASSIGN(infos, SegmentTermInfos::lookup(*mode.searcher(), term_));
  }
  // Moves the lookups into the weight, so it may run only once and only after the statistics are
  // read: looked_up points into `infos`.
  auto make = [&](IndexRecordOption option, Bm25Weight similarity, bool enabled) {
    if (!infos) return std::make_unique<TermWeight>(term_, option, std::move(similarity), enabled);
    return std::make_unique<TermWeight>(term_, option, std::move(similarity), enabled, std::move(*infos));
  };
  if (mode.is_enabled()) {
    const Term terms[] = {term_};
    std::optional<LookedUpStatistics> looked_up;
    // Sums over the searcher's segments may replace the provider's answers only when the searcher
    // is that provider; another one may cover different documents.
    if (infos && mode.statistics_from_searcher()) {
      looked_up.emplace(*mode.statistics(), terms, std::span<const SegmentTermInfos>(&*infos, 1));
    }
    const ScoringStatistics& statistics = looked_up ? *looked_up : *mode.statistics();
    QUILLON_TRY_ASSIGN(Bm25Weight similarity, Bm25Weight::for_terms(statistics, terms));
    return make(option_, std::move(similarity), true);
  }
  return make(IndexRecordOption::kBasic, Bm25Weight::create(Explanation("<no score>", 1.0f), 1.0f), false);
}

Result<std::unique_ptr<Weight>> TermQuery::weight(const ScoringMode& mode) const {
  const FieldEntry& entry = mode.schema().get_field_entry(term_.field());
  // A column can tell which documents hold a value, but not score them.
  if (!entry.is_indexed() && entry.is_fast() && !mode.is_enabled() && term_.value_type() != Type::kFacet) {
    return RangeQuery(BoundsRange<Term>{Bound<Term>::included(term_), Bound<Term>::included(term_)}).weight(mode);
  }
  // An unindexed field that did not qualify for the column also arrives here and gets its schema
  // error from term_weight.
  QUILLON_TRY_ASSIGN(std::unique_ptr<TermWeight> weight, term_weight(mode));
  return std::unique_ptr<Weight>(std::move(weight));
}

}  // namespace quillon
