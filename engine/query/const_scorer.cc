/*
 * Walks documents that all share one score, taken from the bits of a bit set or counted up from 0
 * to the segment's size. The bit set walk works on a copy of the current 64-bit word and clears
 * each bit as it is returned, so advance() and seek() must keep word, bucket and document in step.
 * The weights loop over the ids directly where scores are reported, and build a scorer where
 * blocks or a boost are wanted.
 */
#include "engine/query/const_scorer.h"

#include <bit>

namespace quillon {

BitSetDocSet::BitSetDocSet(BitSet docs) : docs_(std::move(docs)) {
  if (docs_.words().empty()) return;
  cursor_word_ = docs_.words()[0];
  advance();
}

DocId BitSetDocSet::advance() {
  const std::span<const uint64_t> words = docs_.words();
  while (cursor_word_ == 0) {
    size_t next = cursor_bucket_ + 1;
    while (next < words.size() && words[next] == 0) ++next;
    // The word stays zero here, so further calls come back to this branch and return TERMINATED
    // again.
    if (next >= words.size()) {
      doc_ = TERMINATED;
      return doc_;
    }
    cursor_bucket_ = static_cast<uint32_t>(next);
    cursor_word_ = words[next];
  }
  const int bit = std::countr_zero(cursor_word_);
  // Clears the lowest set bit, the one just found, so the next call moves on. Bit 2 of bucket 2 is
  // document 64 * 2 + 2 = 130.
  cursor_word_ &= cursor_word_ - 1;
  doc_ = 64 * cursor_bucket_ + static_cast<uint32_t>(bit);
  return doc_;
}

DocId BitSetDocSet::seek(DocId target) {
  if (doc_ >= target) return doc_;
  if (target >= docs_.max_value()) {
    // Nothing lies past the capacity. The cursor leaves the words too, or
    // the next advance would hand out the documents still in them.
    cursor_word_ = 0;
    cursor_bucket_ = static_cast<uint32_t>(docs_.words().size());
    doc_ = TERMINATED;
    return doc_;
  }
  const uint32_t bucket = target / 64;
  if (bucket > cursor_bucket_) {
    cursor_bucket_ = bucket;
    // Drops the bits below the target. In {3, 64, 130}, seek(65) loads word 1 and masks out bit 0,
    // so 64 is skipped and advance() goes on to 130.
    cursor_word_ = docs_.words()[bucket] & (~uint64_t{0} << (target % 64));
    return advance();
  }
  // The target is in the word already loaded, whose returned bits are gone, so stepping is enough.
  DocId d = doc_;
  while (d < target) d = advance();
  return d;
}

size_t AllScorer::fill_buffer(std::span<DocId, DOC_BUFFER_LEN> buffer) {
  if (doc_ == TERMINATED) return 0;
  // Strictly less, so doc_ is still a real id after a full block. With exactly one block left, the
  // loop below fills it and ends the scorer.
  if (doc_ + DOC_BUFFER_LEN < max_doc_) {
    for (size_t i = 0; i < DOC_BUFFER_LEN; ++i) buffer[i] = doc_ + static_cast<DocId>(i);
    doc_ += DOC_BUFFER_LEN;
    return DOC_BUFFER_LEN;
  }
  size_t n = 0;
  for (DocId d = doc_; d < max_doc_; ++d) buffer[n++] = d;
  doc_ = TERMINATED;
  return n;
}

uint32_t AllScorer::count_including_deleted() {
  // Counts from the current document, not from 0, and uses the scorer up.
  const uint32_t n = doc_ == TERMINATED ? 0 : max_doc_ - doc_;
  doc_ = TERMINATED;
  return n;
}

Result<std::unique_ptr<Scorer>> AllWeight::scorer(const SegmentReader& reader, Score boost) const {
  if (boost == 1.0f) return std::unique_ptr<Scorer>(std::make_unique<AllScorer>(reader.max_doc()));
  return std::unique_ptr<Scorer>(std::make_unique<ConstScorer<AllScorer>>(AllScorer(reader.max_doc()), boost));
}

Result<Explanation> AllWeight::explain(const SegmentReader& reader, DocId doc) const {
  if (doc >= reader.max_doc()) return does_not_match(doc);
  return Explanation("AllQuery", 1.0f);
}

Result<void> AllWeight::for_each(const SegmentReader& reader, ScoreCallback callback) const {
  for (DocId d = 0; d < reader.max_doc(); ++d) callback(d, 1.0f);
  return {};
}

Result<void> AllWeight::for_each_no_score(const SegmentReader& reader, BlockCallback callback) const {
  AllScorer scorer(reader.max_doc());
  for_each_docset_no_score(scorer, callback);
  return {};
}

Result<void> AllWeight::for_each_pruning(Score threshold, const SegmentReader& reader,
                                         PruningCallback callback) const {
  for (DocId d = 0; d < reader.max_doc(); ++d) {
    // The score must beat the threshold, which each call replaces. Once it reaches 1.0 no later
    // document is reported.
    if (1.0f > threshold) threshold = callback(d, 1.0f);
  }
  return {};
}

Result<std::unique_ptr<Scorer>> EmptyWeight::scorer(const SegmentReader&, Score) const {
  return std::unique_ptr<Scorer>(std::make_unique<EmptyScorer>());
}

Result<Explanation> EmptyWeight::explain(const SegmentReader&, DocId doc) const { return does_not_match(doc); }

Result<Explanation> EmptyQuery::explain(const SearcherView& searcher, DocAddress address) const {
  // A bad address fails with its own error before the no-match one.
  QUILLON_TRY(check_address(searcher, address));
  return does_not_match(address.doc_id);
}

}  // namespace quillon
