/*
 * Supplies the default ways to run a compiled query over a segment, plus the one-call explain and
 * count of a query. Each Weight default makes a scorer with boost 1.0, drives it through a free
 * loop function and then asks it for damage. The free loops take any scorer or doc set, so a
 * weight with its own fast path can still fall back on them.
 */
#include "engine/query/weight.h"

#include <array>

namespace quillon {

Result<void> check_address(const SearcherView& searcher, DocAddress address) {
  const size_t num_segments = searcher.segment_readers().size();
  // Ordinals start at 0: with 2 segments, 0 and 1 pass and 2 is refused.
  if (address.segment_ord >= num_segments) {
    return QuillonError(DataCorruption::comment_only("segment ordinal " + std::to_string(address.segment_ord) +
                                                     " beyond the searcher's " + std::to_string(num_segments) +
                                                     " segments"));
  }
  return {};
}

QuillonError does_not_match(DocId doc) {
  return QuillonError::invalid_argument("Document #(" + std::to_string(doc) + ") does not match");
}

uint32_t count_docset(DocSet& docset, const SegmentReader& reader) {
  if (const auto& alive = reader.alive_bitset()) return docset.count(*alive);
  return docset.count_including_deleted();
}

void for_each_scorer(Scorer& scorer, ScoreCallback callback) {
  // Begins at the current document without advancing first, since a new scorer already stands on
  // its first match. A scorer that was moved before is walked from where it stands.
  for (DocId doc = scorer.doc(); doc != TERMINATED; doc = scorer.advance()) callback(doc, scorer.score());
}

void for_each_docset_no_score(DocSet& docset, BlockCallback callback) {
  // Reused for each batch, so the span is valid only during the callback.
  std::array<DocId, DOC_BUFFER_LEN> buffer;
  while (true) {
    const size_t n = docset.fill_buffer(buffer);
    callback(std::span<const DocId>(buffer.data(), n));
    // Tested after the callback, so the short batch is delivered too. With no matches the callback
    // still gets one empty batch.
    if (n < DOC_BUFFER_LEN) return;
  }
}

void for_each_pruning_scorer(Score threshold, Scorer& scorer, PruningCallback callback) {
  for (DocId doc = scorer.doc(); doc != TERMINATED; doc = scorer.advance()) {
    const Score score = scorer.score();
    // With threshold 1.0, a score of 1.0 is passed over and 1.5 is reported; whatever the callback
    // returns then applies to the next document.
    if (score > threshold) threshold = callback(doc, score);
  }
}

Result<uint32_t> Weight::count(const SegmentReader& reader) const {
  QUILLON_TRY_ASSIGN(std::unique_ptr<Scorer> scorer, this->scorer(reader, 1.0f));
  const uint32_t n = count_docset(*scorer, reader);
  // The loops have no way to return an error, so damage is asked for after the walk and replaces
  // the count.
  if (auto damage = scorer->damage()) return *damage;
  return n;
}

Result<void> Weight::for_each(const SegmentReader& reader, ScoreCallback callback) const {
  QUILLON_TRY_ASSIGN(std::unique_ptr<Scorer> scorer, this->scorer(reader, 1.0f));
  for_each_scorer(*scorer, callback);
  // By now the callback has seen documents, so on an error the caller must discard what it
  // collected.
  if (auto damage = scorer->damage()) return *damage;
  return {};
}

Result<void> Weight::for_each_no_score(const SegmentReader& reader, BlockCallback callback) const {
  QUILLON_TRY_ASSIGN(std::unique_ptr<Scorer> scorer, this->scorer(reader, 1.0f));
  for_each_docset_no_score(*scorer, callback);
  if (auto damage = scorer->damage()) return *damage;
  return {};
}

Result<void> Weight::for_each_pruning(Score threshold, const SegmentReader& reader, PruningCallback callback) const {
  QUILLON_TRY_ASSIGN(std::unique_ptr<Scorer> scorer, this->scorer(reader, 1.0f));
  for_each_pruning_scorer(threshold, *scorer, callback);
  if (auto damage = scorer->damage()) return *damage;
  return {};
}

Result<Explanation> Query::explain(const SearcherView& searcher, DocAddress address) const {
  // Has to come before segment_reader, which is given the ordinal next.
  QUILLON_TRY(check_address(searcher, address));
  const SegmentReader& reader = searcher.segment_reader(address.segment_ord);
  QUILLON_TRY_ASSIGN(std::unique_ptr<Weight> weight, this->weight(ScoringMode::enabled(searcher)));
  return weight->explain(reader, address.doc_id);
}

Result<uint64_t> Query::count(const SearcherView& searcher) const {
  QUILLON_TRY_ASSIGN(std::unique_ptr<Weight> weight, this->weight(ScoringMode::disabled(searcher.schema(), &searcher)));
  // Wider than the per-segment counts, whose sum may exceed 32 bits.
  uint64_t total = 0;
  for (const SegmentReader& reader : searcher.segment_readers()) {
    QUILLON_TRY_ASSIGN(uint32_t n, weight->count(reader));
    total += n;
  }
  return total;
}

}  // namespace quillon
