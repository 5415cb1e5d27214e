// TermInfo: what the term dictionary records for one term of one field.
#pragma once

#include <cstdint>

namespace quillon {

// A half-open byte range [start, end) inside a field's postings or positions
// section.
struct TermByteRange {
  uint64_t start = 0;
  uint64_t end = 0;

  uint64_t len() const { return end > start ? end - start : 0; }
  bool operator==(const TermByteRange&) const = default;
};

struct TermInfo {
  // Number of documents whose postings hold the term (deleted ones included).
  uint32_t doc_freq = 0;
  // The term's postings in the field's ".idx" section.
  TermByteRange postings_range;
  // The term's positions in the field's ".pos" section; 0..0 when the field
  // keeps no positions.
  TermByteRange positions_range;

  bool operator==(const TermInfo&) const = default;
};

}  // namespace quillon
