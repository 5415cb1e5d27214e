// DocIdIter: the documents of a segment, in increasing order.
//
// Either every id of a range [start, end) (a segment without deletes) or the
// members of a serialised bit set (the alive documents of one with deletes).
// Both skip without visiting the skipped ids.
//
// Thread safety: an iterator belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <variant>

#include "engine/common/bitset.h"

namespace quillon {

class DocIdIter {
 public:
  // The ids start, start + 1, ..., end - 1; nothing when end <= start.
  static DocIdIter range(uint32_t start, uint32_t end) { return DocIdIter(Range{start, end}); }
  // The members of `set`.
  static DocIdIter bitset(const ReadOnlyBitSet& set) { return DocIdIter(set.iter()); }

  std::optional<uint32_t> next() {
    if (auto* r = std::get_if<Range>(&state_)) {
      if (r->next >= r->end) return std::nullopt;
      return r->next++;
    }
    return std::get<ReadOnlyBitSetIter>(state_).next();
  }

  // Drops the next k ids (fewer when the iterator runs out first).
  void skip(size_t k) {
    if (auto* r = std::get_if<Range>(&state_)) {
      const size_t left = r->next < r->end ? r->end - r->next : 0;
      r->next += static_cast<uint32_t>(k < left ? k : left);
      return;
    }
    std::get<ReadOnlyBitSetIter>(state_).skip(k);
  }

  // The id after the next n ones: skip(n), then next().
  std::optional<uint32_t> nth(size_t n) {
    skip(n);
    return next();
  }

  // The number of ids left when known without counting: always for a range,
  // never for a bit set.
  std::optional<size_t> exact_len() const {
    if (const auto* r = std::get_if<Range>(&state_)) return r->next < r->end ? r->end - r->next : 0;
    return std::nullopt;
  }

 private:
  struct Range {
    uint32_t next;
    uint32_t end;
  };
  explicit DocIdIter(Range r) : state_(r) {}
  explicit DocIdIter(ReadOnlyBitSetIter it) : state_(std::move(it)) {}

  std::variant<Range, ReadOnlyBitSetIter> state_;
};

}  // namespace quillon
