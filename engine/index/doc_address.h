// DocAddress: one document among several segments: the position of its
// segment in a list of segment readers, and its doc id inside that segment.
//
// Thread safety: a plain value.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>

namespace quillon {

struct DocAddress {
  uint32_t segment_ord = 0;
  uint32_t doc_id = 0;

  // By segment, then by doc id.
  friend auto operator<=>(const DocAddress&, const DocAddress&) = default;
};

}  // namespace quillon

template <>
struct std::hash<quillon::DocAddress> {
  size_t operator()(const quillon::DocAddress& address) const noexcept {
    return std::hash<uint64_t>()((static_cast<uint64_t>(address.segment_ord) << 32) | address.doc_id);
  }
};
