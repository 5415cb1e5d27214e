#include "engine/query/term_bitset.h"

#include <string>

namespace quillon {

Result<void> insert_term_docs(const InvertedIndexReader& inverted, const TermInfo& info, BitSet& docs) {
  QUILLON_TRY_ASSIGN(SegmentPostings postings, inverted.read_postings(info, IndexRecordOption::kBasic));
  BlockSegmentPostings& blocks = postings.block_cursor();
  const uint32_t max_doc = docs.max_value();
  for (; blocks.block_len() > 0; blocks.advance()) {
    for (const uint32_t doc : blocks.docs()) {
      if (doc >= max_doc) {
        return QuillonError(DataCorruption::comment_only("postings name document " + std::to_string(doc) +
                                                         " of a segment of " + std::to_string(max_doc)));
      }
      docs.insert(doc);
    }
  }
  return {};
}

}  // namespace quillon
