/*
 * Adds the documents of one dictionary term to a bit set, and decides whether a walk over terms
 * may take another. Nothing is kept between calls: the walking caller counts its terms and passes
 * the count in.
 */
#include "engine/query/term_bitset.h"

#include <string>

#include "engine/common/text_forms.h"

namespace quillon {

Result<void> insert_term_docs(const InvertedIndexReader& inverted, const TermInfo& info, BitSet& docs) {
  QUILLON_TRY_ASSIGN(SegmentPostings postings, inverted.read_postings(info, IndexRecordOption::kBasic));
  BlockSegmentPostings& blocks = postings.block_cursor();
  const uint32_t max_doc = docs.max_value();
  for (; blocks.block_len() > 0; blocks.advance()) {
    for (const uint32_t doc : blocks.docs()) {
      // Checked before the insert: with max_doc 10, id 9 is set and id 10 ends the walk.
      if (doc >= max_doc) {
        return QuillonError(DataCorruption::comment_only("postings name document " + std::to_string(doc) +
                                                         " of a segment of " + std::to_string(max_doc)));
      }
      docs.insert(doc);
    }
  }
  // A damaged list may simply stop early, so a finished loop alone does not prove that all
  // documents were read.
  if (auto damage = postings.damage()) return *damage;
  return {};
}

Result<void> check_term_walk(uint64_t terms_taken, std::optional<uint64_t> max_terms,
                             const std::atomic<bool>* cancel, const SegmentReader& reader, Field field) {
  if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) {
    return QuillonError::from_io_error(IoError(IoErrorKind::kInterrupted, "the search was cancelled"));
  }
  // With a limit of 3, terms_taken 2 passes and 3 fails, as that asks for a fourth term.
  if (max_terms && terms_taken >= *max_terms) {
    return QuillonError::invalid_argument("The query matches more than " + std::to_string(*max_terms) +
                                          " terms of field " + quote_text(reader.schema().get_field_name(field)) +
                                          " in one segment; make it more specific");
  }
  return {};
}

}  // namespace quillon
