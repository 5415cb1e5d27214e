// InvertedIndexReader: the postings and positions of one field of one
// segment, from which a term's cursor is opened by its TermInfo.
//
// It holds the field's postings body (its ".idx" section after the 8-byte
// token total), its ".pos" section and the field's record option.
//
// Thread safety: immutable; cursors opened from it may run on any thread.
#pragma once

#include "engine/common/error.h"
#include "engine/common/result.h"
#include "engine/ownedbytes/owned_bytes.h"
#include "engine/postings/segment_postings.h"
#include "engine/schema/field_type.h"
#include "engine/termdict/term_info.h"

namespace quillon {

class InvertedIndexReader {
 public:
  InvertedIndexReader(FileSlice postings_body, FileSlice positions, IndexRecordOption record_option)
      : postings_body_(std::move(postings_body)),
        positions_(std::move(positions)),
        record_option_(record_option) {}

  // The term's cursor, standing on its first document. What it records is
  // the smaller of `requested` and the field's own option: frequencies when
  // both have them, positions when both have them. Ranges beyond the
  // sections and damaged lists are DataCorruption; read failures are
  // returned as they are.
  Result<SegmentPostings> read_postings(const TermInfo& term_info, IndexRecordOption requested) const;

  IndexRecordOption record_option() const { return record_option_; }

 private:
  FileSlice postings_body_;
  FileSlice positions_;
  IndexRecordOption record_option_;
};

}  // namespace quillon
