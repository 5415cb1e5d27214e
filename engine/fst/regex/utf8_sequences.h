// Splits a range of Unicode scalar values into sequences of byte ranges
// whose union matches exactly the UTF-8 encodings of the range's values.
//
// Each sequence has 1 to 4 byte ranges; the sequences come in increasing
// order of the values they cover, and surrogates are never covered.
#pragma once

#include <cstdint>
#include <vector>

namespace quillon::regex {

struct Utf8Range {
  uint8_t start = 0;
  uint8_t end = 0;
  bool operator==(const Utf8Range&) const = default;
};

struct Utf8Sequence {
  uint8_t len = 0;
  Utf8Range ranges[4];

  bool operator==(const Utf8Sequence& o) const {
    if (len != o.len) return false;
    for (uint8_t i = 0; i < len; ++i) {
      if (!(ranges[i] == o.ranges[i])) return false;
    }
    return true;
  }
};

// REQUIRES: start <= end <= 0x10FFFF.
std::vector<Utf8Sequence> utf8_sequences(uint32_t start, uint32_t end);

}  // namespace quillon::regex
