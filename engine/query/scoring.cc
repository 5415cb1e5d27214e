/*
 * Fetches a searcher's segment by position, with a bounds check, and writes floats as plain
 * decimal text.
 */
#include "engine/query/scoring.h"

#include <charconv>

#include "engine/common/panic.h"

namespace quillon {

const SegmentReader& SearcherView::segment_reader(uint32_t ord) const {
  const std::vector<SegmentReader>& readers = segment_readers();
  if (ord >= readers.size()) {
    panic("index out of bounds: the len is " + std::to_string(readers.size()) + " but the index is " +
          std::to_string(ord));
  }
  return readers[ord];
}

std::string float_text(float value) {
  char buf[64];
  // Even the 39 digits of the largest float, with a sign, fit in 64 bytes.
  const auto res = std::to_chars(buf, buf + sizeof(buf), value, std::chars_format::fixed);
  if (res.ec != std::errc()) return "?";
  return std::string(buf, res.ptr);
}

}  // namespace quillon
