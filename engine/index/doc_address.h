// DocAddress: one document among several segments: the position of its
// segment in a list of segment readers, and its doc id inside that segment.
//
// Thread safety: a plain value.
#pragma once

#include <compare>
#include <cstdint>

namespace quillon {

struct DocAddress {
  uint32_t segment_ord = 0;
  uint32_t doc_id = 0;

  // By segment, then by doc id.
  friend auto operator<=>(const DocAddress&, const DocAddress&) = default;
};

}  // namespace quillon
