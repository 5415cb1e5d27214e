// BlockAddr: where one block of a sorted string table lies and which term
// ordinal it starts with.
#pragma once

#include <cstdint>

namespace quillon {

struct BlockAddr {
  // Table offset of the block's length field.
  uint64_t start = 0;
  // Table offset just after the block's payload; the next block starts here.
  uint64_t end = 0;
  // Ordinal of the block's first key: the number of keys in earlier blocks.
  uint64_t first_ordinal = 0;
  bool operator==(const BlockAddr&) const = default;
};

}  // namespace quillon
