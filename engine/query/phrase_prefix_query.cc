/*
 * Finds documents in which a phrase is followed by a term starting with a given prefix. The query
 * splits its sorted terms into phrase part and prefix; the weight opens the phrase postings and
 * the prefix's expansions for one segment; the scorer moves the head and lets prefix_match()
 * compare shifted positions on each document it reaches. A head document counts as a match only
 * after that test, which also stores the match count. Damaged positions are remembered in the
 * scorer, so the weight's loops ask damage() once they have finished.
 */
#include "engine/query/phrase_prefix_query.h"

#include "engine/common/panic.h"
#include "engine/query/const_scorer.h"
#include "engine/query/range_query.h"

namespace quillon {
namespace {

// An initial reservation, not a limit: the position lists grow beyond it when a document needs
// more.
constexpr size_t kPositionsCapacity = 100;

// A merge over two ascending lists, so unsorted input would lose matches. [2, 5, 9] against [5, 9,
// 11] gives 2.
uint32_t count_common(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
  size_t i = 0, j = 0;
  uint32_t count = 0;
  while (i < a.size() && j < b.size()) {
    if (a[i] < b[j]) {
      ++i;
    } else if (a[i] > b[j]) {
      ++j;
    } else {
      ++count;
      ++i;
      ++j;
    }
  }
  return count;
}

void intersect_in_place(std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
  size_t i = 0, j = 0, kept = 0;
  while (i < a.size() && j < b.size()) {
    if (a[i] < b[j]) {
      ++i;
    } else if (a[i] > b[j]) {
      ++j;
    } else {
      // kept never overtakes i, so the write cannot destroy an entry still to be read.
      a[kept++] = a[i];
      ++i;
      ++j;
    }
  }
  a.resize(kept);
}

// The list sorted, checked for one field, and cut into (phrase terms,
// prefix).
std::vector<PhraseTerm> checked_terms(std::vector<PhraseTerm> terms) {
  if (terms.empty()) panic("A phrase prefix query is required to have at least one term.");
  // Puts the largest offset last, where the query constructor picks up the prefix.
  if (terms.size() >= 2) sort_phrase_terms(terms);
  for (const PhraseTerm& term : terms) {
    if (term.second.field() != terms[0].second.field()) {
      panic("All terms from a phrase query must belong to the same field");
    }
  }
  return terms;
}

PhraseTerm last_of(const std::vector<PhraseTerm>& terms) { return terms.back(); }

}  // namespace

// ---- PhrasePrefixScorer ----

PhrasePrefixScorer::PhrasePrefixScorer(Head head, std::vector<SegmentPostings> expansions, uint32_t expansion_shift)
    : expansions_(std::move(expansions)), head_(std::move(head)), expansion_shift_(expansion_shift) {
  expansion_positions_.reserve(kPositionsCapacity);
  if (auto* single = std::get_if<SingleTermHead>(&head_)) single->shifted_positions.reserve(kPositionsCapacity);
  // The test for the end comes first because prefix_match() reads positions of the current
  // document. If the first head document fails, advance() goes on to the first real match.
  if (doc() != TERMINATED && !prefix_match()) advance();
}

// The head alone defines the position; expansion cursors may lag behind it or stand beyond it.
DocId PhrasePrefixScorer::doc() const {
  if (const auto* single = std::get_if<SingleTermHead>(&head_)) return single->postings.doc();
  return std::get<std::unique_ptr<PhraseScorer>>(head_)->doc();
}

// Reports damage met while reading positions first, then that of the head, then that of the
// expansions. Since damage otherwise looks like a missing match, callers need this to tell a
// complete result from a cut one.
std::optional<QuillonError> PhrasePrefixScorer::damage() const {
  if (damage_) return damage_;
  if (const auto* phrase = std::get_if<std::unique_ptr<PhraseScorer>>(&head_)) {
    if (auto damage = (*phrase)->damage()) return damage;
  } else if (auto damage = std::get<SingleTermHead>(head_).postings.damage()) {
    return damage;
  }
  for (const SegmentPostings& expansion : expansions_) {
    if (auto damage = expansion.damage()) return damage;
  }
  return std::nullopt;
}

bool PhrasePrefixScorer::read_shifted(SegmentPostings& postings, uint32_t shift, std::vector<uint32_t>& out) {
  out.clear();
  if (!postings.append_positions(shift, out)) {
    // Keeps the first damage found; later ones do not replace it.
    if (!damage_) {
      damage_ = QuillonError(DataCorruption::comment_only("positions of document " + std::to_string(doc()) +
                                                          " run past the term's positions"));
    }
    // Drops whatever was appended before the failure, so a partial list is not taken for the
    // document's positions.
    out.clear();
    return false;
  }
  return true;
}

// Returns null when a one-term head has damaged positions. That head reads its list once per
// document, with an empty list meaning not yet read. A phrase head narrows its candidate list in
// place; repeating this on the same document changes nothing, so prefix_match() may run again. The
// pointer refers to the head's own list and must not be used after the head moves.
std::vector<uint32_t>* PhrasePrefixScorer::head_positions() {
  if (auto* single = std::get_if<SingleTermHead>(&head_)) {
    if (single->shifted_positions.empty() && !read_shifted(single->postings, single->shift, single->shifted_positions)) {
      return nullptr;
    }
    return &single->shifted_positions;
  }
  PhraseScorer& phrase = *std::get<std::unique_ptr<PhraseScorer>>(head_);
  intersect_in_place(phrase.candidate_positions(), phrase.term_positions());
  return &phrase.candidate_positions();
}

// Both sides are shifted so that a match means equal numbers. For "big" at offset 0 and the prefix
// at offset 1, a document "big bad" has big at 0, shifted by 1 to 1, and bad at 1, shifted by 0:
// one match. The loop does not stop at the first hit because match_count_ needs the total.
bool PhrasePrefixScorer::prefix_match() {
  const DocId d = doc();
  const std::vector<uint32_t>* head = head_positions();
  uint32_t total = 0;
  for (SegmentPostings& expansion : expansions_) {
    // A cursor already beyond d cannot hold d and must not be asked to go back.
    if (expansion.doc() > d) continue;
    if (expansion.seek(d) != d) continue;
    if (!read_shifted(expansion, expansion_shift_, expansion_positions_)) continue;
    if (head != nullptr && !expansion_positions_.empty()) total += count_common(*head, expansion_positions_);
  }
  match_count_ = total;
  return total > 0;
}

DocId PhrasePrefixScorer::head_advance() {
  if (auto* single = std::get_if<SingleTermHead>(&head_)) {
    // The list is reread only when empty, so positions left here would be compared as if they
    // belonged to the next document.
    single->shifted_positions.clear();
    return single->postings.advance();
  }
  return std::get<std::unique_ptr<PhraseScorer>>(head_)->advance();
}

DocId PhrasePrefixScorer::head_seek(DocId target) {
  if (auto* single = std::get_if<SingleTermHead>(&head_)) {
    // When the head already stands at or past the target, the list still belongs to the current
    // document and is kept.
    if (single->postings.doc() < target) single->shifted_positions.clear();
    return single->postings.seek(target);
  }
  return std::get<std::unique_ptr<PhraseScorer>>(head_)->seek(target);
}

DocId PhrasePrefixScorer::advance() {
  while (true) {
    const DocId d = head_advance();
    if (d == TERMINATED) return TERMINATED;
    if (prefix_match()) return d;
  }
}

DocId PhrasePrefixScorer::seek(DocId target) {
  const DocId d = head_seek(target);
  // If the head lands on a document without the prefix, the search continues to the next full
  // match.
  if (d == TERMINATED || prefix_match()) return d;
  return advance();
}

SeekExact PhrasePrefixScorer::seek_exact(DocId target) {
  if (target > kMaxSeekTarget) return SeekExact::miss(target);
  DocId d = doc();
  if (d < target) d = head_seek(target);
  // The head's landing place is handed back untested for the prefix; it is just a lower bound for
  // the next match.
  if (d != target) return SeekExact::miss(d);
  // Here the head holds the target but no expansion follows, so the next possible match is target
  // + 1. The head is not moved on, and doc() still names the target.
  return prefix_match() ? SeekExact::hit(target) : SeekExact::miss(target + 1);
}

// Counts from the head alone, whether or not the prefix follows, so a rare prefix makes this an
// overestimate.
uint32_t PhrasePrefixScorer::size_hint() const {
  if (const auto* single = std::get_if<SingleTermHead>(&head_)) return single->postings.doc_freq();
  return std::get<std::unique_ptr<PhraseScorer>>(head_)->size_hint();
}

Score PhrasePrefixScorer::score() {
  // A one-term head has no BM25 score: 1.0 once its positions are loaded, 0.0 while the list is
  // empty.
  if (auto* single = std::get_if<SingleTermHead>(&head_)) return single->shifted_positions.empty() ? 0.0f : 1.0f;
  return std::get<std::unique_ptr<PhraseScorer>>(head_)->score();
}

// ---- PhrasePrefixWeight ----

Result<std::unique_ptr<PhrasePrefixScorer>> PhrasePrefixWeight::prefix_scorer(const SegmentReader& reader,
                                                                              Score boost) const {
  // Works on a copy, since the weight is shared and the boost belongs to this scorer alone.
  std::optional<Bm25Weight> similarity = similarity_;
  if (similarity && boost != 1.0f) similarity = similarity->boost_by(boost);
  QUILLON_TRY_ASSIGN(FieldNormReader fieldnorms,
                     phrase_fieldnorms(reader, phrase_terms_[0].second.field(), similarity.has_value()));
  QUILLON_TRY_ASSIGN(auto postings, open_phrase_postings(reader, phrase_terms_));
  // A null scorer is a success without matches, not an error; each caller tests for it before use.
  if (!postings) return std::unique_ptr<PhrasePrefixScorer>();

  const Term& prefix = prefix_.second;
  QUILLON_TRY_ASSIGN(const std::shared_ptr<const InvertedIndexReader> inverted, reader.inverted_index(prefix.field()));
  const std::span<const uint8_t> prefix_bytes = prefix.serialized_value_bytes();
  auto builder = inverted->term_dictionary().range();
  // The range runs from the prefix itself up to, but not including, its prefix end: for "wo" that
  // is from "wo" to before "wp". When prefix_end() gives nothing, the range stays open above.
  builder.set_lower_bound_included(prefix_bytes);
  const std::optional<std::vector<uint8_t>> end = prefix_end(prefix_bytes);
  if (end) builder.set_upper_bound_excluded(*end);
  QUILLON_TRY_ASSIGN(auto stream, builder.into_term_streamer());
  std::vector<SegmentPostings> expansions;
  expansions.reserve(max_expansions_);
  // The limit is tested before the stream moves, so no term beyond it is read. A limit of 0 gives
  // no expansions and hence no match.
  while (expansions.size() < max_expansions_) {
    QUILLON_TRY_ASSIGN(const bool more, stream.advance());
    if (!more) break;
    QUILLON_TRY_ASSIGN(SegmentPostings cursor,
                       inverted->read_postings(stream.term_info(), IndexRecordOption::kWithFreqsAndPositions));
    expansions.push_back(std::move(cursor));
  }

  uint64_t max_offset = prefix_.first;
  for (const PhraseTerm& term : phrase_terms_) max_offset = std::max(max_offset, term.first);
  // Comes to 0 when the prefix has the largest offset, as it does in weights made by
  // PhrasePrefixQuery.
  const uint32_t expansion_shift = static_cast<uint32_t>(max_offset - prefix_.first);
  PhrasePrefixScorer::Head head = [&]() -> PhrasePrefixScorer::Head {
    if (postings->size() == 1) {
      // The distance from the term to the prefix: offsets 0 and 2 give 2, which leaves one
      // position free between them.
      const uint32_t shift = static_cast<uint32_t>(prefix_.first) - static_cast<uint32_t>(phrase_terms_[0].first);
      return PhrasePrefixScorer::SingleTermHead{shift, std::move((*postings)[0].second), {}};
    }
    // Only this branch uses the similarity and the field norms; a one-term head drops them.
    return std::make_unique<PhraseScorer>(std::move(*postings), std::move(similarity), std::move(fieldnorms), 0, 1);
  }();
  return std::make_unique<PhrasePrefixScorer>(std::move(head), std::move(expansions), expansion_shift);
}

Result<std::unique_ptr<Scorer>> PhrasePrefixWeight::scorer(const SegmentReader& reader, Score boost) const {
  QUILLON_TRY_ASSIGN(std::unique_ptr<PhrasePrefixScorer> scorer, prefix_scorer(reader, boost));
  if (!scorer) return std::unique_ptr<Scorer>(std::make_unique<EmptyScorer>());
  return std::unique_ptr<Scorer>(std::move(scorer));
}

Result<Explanation> PhrasePrefixWeight::explain(const SegmentReader& reader, DocId doc) const {
  QUILLON_TRY_ASSIGN(std::unique_ptr<PhrasePrefixScorer> scorer, prefix_scorer(reader, 1.0f));
  // A new scorer already stands on its first match, so a document before that one, or between two
  // matches, yields a different number here.
  if (!scorer || scorer->seek(doc) != doc) return does_not_match(doc);
  QUILLON_TRY_ASSIGN(const FieldNormReader fieldnorms,
                     phrase_fieldnorms(reader, phrase_terms_[0].second.field(), similarity_.has_value()));
  Explanation explanation("Phrase Prefix Scorer", scorer->score());
  if (similarity_) explanation.add_detail(similarity_->explain(fieldnorms.fieldnorm_id(doc), scorer->match_count()));
  return explanation;
}

Result<uint32_t> PhrasePrefixWeight::count(const SegmentReader& reader) const {
  QUILLON_TRY_ASSIGN(std::unique_ptr<PhrasePrefixScorer> scorer, prefix_scorer(reader, 1.0f));
  if (!scorer) return 0u;
  const uint32_t n = count_docset(*scorer, reader);
  // Has to follow the count: damaged documents were passed over, so n may be too low and is
  // replaced by the error.
  if (auto damage = scorer->damage()) return *damage;
  return n;
}

Result<void> PhrasePrefixWeight::for_each(const SegmentReader& reader, ScoreCallback callback) const {
  QUILLON_TRY_ASSIGN(std::unique_ptr<PhrasePrefixScorer> scorer, prefix_scorer(reader, 1.0f));
  if (!scorer) return {};
  for_each_scorer(*scorer, callback);
  // The callback may already have received matches when this error is returned, so a caller must
  // discard them on failure.
  if (auto damage = scorer->damage()) return *damage;
  return {};
}

Result<void> PhrasePrefixWeight::for_each_no_score(const SegmentReader& reader, BlockCallback callback) const {
  QUILLON_TRY_ASSIGN(std::unique_ptr<PhrasePrefixScorer> scorer, prefix_scorer(reader, 1.0f));
  if (!scorer) {
    // Without a scorer the callback still runs once, with an empty block, unlike in for_each().
    callback(std::span<const DocId>());
    return {};
  }
  for_each_docset_no_score(*scorer, callback);
  if (auto damage = scorer->damage()) return *damage;
  return {};
}

Result<void> PhrasePrefixWeight::for_each_pruning(Score threshold, const SegmentReader& reader,
                                                  PruningCallback callback) const {
  QUILLON_TRY_ASSIGN(std::unique_ptr<PhrasePrefixScorer> scorer, prefix_scorer(reader, 1.0f));
  if (!scorer) return {};
  for_each_pruning_scorer(threshold, *scorer, callback);
  if (auto damage = scorer->damage()) return *damage;
  return {};
}

// ---- PhrasePrefixQuery ----

namespace {

// The dictionary keys that begin with `bytes`.
BoundsRange<std::vector<uint8_t>> prefix_bounds(std::span<const uint8_t> bytes) {
  using KeyBound = Bound<std::vector<uint8_t>>;
  std::optional<std::vector<uint8_t>> end = prefix_end(bytes);
  return BoundsRange<std::vector<uint8_t>>{KeyBound::included(std::vector<uint8_t>(bytes.begin(), bytes.end())),
                                           end ? KeyBound::excluded(std::move(*end)) : KeyBound::unbounded()};
}

}  // namespace

// prefix_ is copied from phrase_terms_, which works because phrase_terms_ is declared, and so
// initialised, before it. Reordering the fields would break this.
PhrasePrefixQuery::PhrasePrefixQuery(std::vector<PhraseTerm> terms)
    : phrase_terms_(checked_terms(std::move(terms))), prefix_(last_of(phrase_terms_)) {
  field_ = prefix_.second.field();
  // Only after the copy above may the prefix leave the list. A query of one term ends with an
  // empty phrase part, which weight() handles separately.
  phrase_terms_.pop_back();
}

std::string PhrasePrefixQuery::debug_string() const {
  return "PhrasePrefixQuery { field: " + field_.debug_string() + ", phrase_terms: " +
         phrase_terms_debug_string(phrase_terms_) + ", prefix: (" + std::to_string(prefix_.first) + ", " +
         prefix_.second.debug_string() + "), max_expansions: " + std::to_string(max_expansions_) + " }";
}

Result<std::unique_ptr<Weight>> PhrasePrefixQuery::weight(const ScoringMode& mode) const {
  // PhrasePrefixWeight reads its first phrase term unconditionally, so an empty phrase part must
  // not reach it. This path also skips the check for recorded positions, as no positions are
  // compared.
  if (phrase_terms_.empty()) {
    return std::unique_ptr<Weight>(std::make_unique<InvertedIndexRangeWeight>(
        field_, prefix_bounds(prefix_.second.serialized_value_bytes()), uint64_t{max_expansions_}));
  }
  QUILLON_TRY(check_phrase_field(mode.schema(), field_));
  std::optional<Bm25Weight> similarity;
  // Statistics cover the phrase terms and not the prefix. With scoring off, similarity stays
  // unset.
  if (mode.is_enabled()) {
    std::vector<Term> terms;
    for (const PhraseTerm& term : phrase_terms_) terms.push_back(term.second);
    // The searcher's own statistics, as the term weights of a search do.
    QUILLON_TRY_ASSIGN(Bm25Weight weight, Bm25Weight::for_terms(*mode.searcher(), terms));
    similarity = std::move(weight);
  }
  return std::unique_ptr<Weight>(
      std::make_unique<PhrasePrefixWeight>(phrase_terms_, prefix_, std::move(similarity), max_expansions_));
}

// A query of the prefix alone visits nothing.
void PhrasePrefixQuery::query_terms(FnRef<void(const Term&, bool)> visitor) const {
  for (const PhraseTerm& term : phrase_terms_) visitor(term.second, true);
}

}  // namespace quillon
