// InvertedIndexReader: the term dictionary, postings and positions of one
// field of one segment, from which a term's cursor is opened by its
// TermInfo.
//
// It holds the field's term dictionary, its postings body (its ".idx"
// section after the 8-byte token total), its ".pos" section, the field's
// record option and the token total. The segment reader builds one per
// field; a field the segment has no postings for gets empty() instead.
//
// Thread safety: immutable; cursors opened from it may run on any thread.
#pragma once

#include "engine/common/error.h"
#include "engine/common/result.h"
#include "engine/ownedbytes/owned_bytes.h"
#include "engine/postings/segment_postings.h"
#include "engine/postings/terminated.h"
#include "engine/schema/field_type.h"
#include "engine/termdict/term_dictionary.h"
#include "engine/termdict/term_info.h"

namespace quillon {

class InvertedIndexReader {
 public:
  // `max_doc`: the segment's document count, which every document of every
  // list must be below.
  InvertedIndexReader(TermDictionary term_dictionary, FileSlice postings_body, FileSlice positions,
                      IndexRecordOption record_option, uint64_t total_num_tokens, uint32_t max_doc = TERMINATED)
      : term_dictionary_(std::move(term_dictionary)),
        postings_body_(std::move(postings_body)),
        positions_(std::move(positions)),
        record_option_(record_option),
        total_num_tokens_(total_num_tokens),
        max_doc_(max_doc) {}

  // A reader whose TermInfos come from elsewhere: no terms, no token total.
  InvertedIndexReader(FileSlice postings_body, FileSlice positions, IndexRecordOption record_option)
      : InvertedIndexReader(TermDictionary::empty(), std::move(postings_body), std::move(positions),
                            record_option, 0) {}

  // A field without postings in the segment: the shared empty dictionary,
  // empty sections and 0 tokens, keeping the field's record option.
  static InvertedIndexReader empty(IndexRecordOption record_option) {
    return InvertedIndexReader(TermDictionary::empty(), FileSlice::empty(), FileSlice::empty(), record_option, 0);
  }

  // The TermInfo of `key` in the dictionary, nothing when the term is
  // absent. A document count beyond the segment's is DataCorruption: the
  // count weighs the term's scores and sizes its list.
  Result<std::optional<TermInfo>> term_info(std::span<const uint8_t> key) const;

  // The term's cursor, standing on its first document. What it records is
  // the smaller of `requested` and the field's own option: frequencies when
  // both have them, positions when both have them. Ranges beyond the
  // sections, document counts beyond the segment's and damaged lists are
  // DataCorruption; read failures are returned as they are.
  Result<SegmentPostings> read_postings(const TermInfo& term_info, IndexRecordOption requested) const;
  // read_postings() into `postings`, which must be fresh (default-
  // constructed): spares the copies of a large cursor for callers that
  // keep it inside another object. On error `postings` is left unusable.
  Result<void> read_postings_into(SegmentPostings& postings, const TermInfo& term_info,
                                  IndexRecordOption requested) const;

  const TermDictionary& term_dictionary() const { return term_dictionary_; }
  // The postings section after its 8-byte token total.
  const FileSlice& postings_file_slice() const { return postings_body_; }
  const FileSlice& positions_file_slice() const { return positions_; }
  IndexRecordOption record_option() const { return record_option_; }
  // Tokens indexed in this field in this segment (the BM25 length total).
  uint64_t total_num_tokens() const { return total_num_tokens_; }

 private:
  TermDictionary term_dictionary_;
  FileSlice postings_body_;
  FileSlice positions_;
  IndexRecordOption record_option_;
  uint64_t total_num_tokens_;
  uint32_t max_doc_;
};

}  // namespace quillon
