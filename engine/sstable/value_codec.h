// The value sections of sorted-string-table blocks.
//
// A table's value kind is fixed by its use and not stored in the table:
//   void    str and bytes column dictionaries: no value, empty section;
//   range   column-key tables: a byte range [start, end). Section: varint N
//           (values + 1), then when N > 0 the first offset and N - 1
//           differences; value i is [offset i, offset i + 1). The ranges of
//           one block are contiguous; each block carries its own first start.
//   block address   version-2 block indexes (read only): varint n, varint
//           start S, then n pairs (block length, first ordinal minus the
//           previous pair's first ordinal, the first taken from 0).
//
// Writers accumulate the values of the block being built; readers decode the
// section at the start of a block payload. Readers distrust the payload: a
// section running past it, or offsets that overflow, give nothing.
//
// Thread safety: each writer and reader belongs to one table stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "engine/sstable/block_addr.h"

namespace quillon {

// The value of a range table: the bytes [start, end) of something stored
// elsewhere (a column of a ".fast" file).
struct RangeValue {
  uint64_t start = 0;
  uint64_t end = 0;
  bool operator==(const RangeValue&) const = default;
};

class ValueWriter {
 public:
  virtual ~ValueWriter() = default;
  // Appends the block's value section.
  virtual void serialize_block(std::vector<uint8_t>& out) const = 0;
  // Forgets the block's values.
  virtual void clear() = 0;
};

class VoidValueWriter final : public ValueWriter {
 public:
  using Value = std::monostate;
  void write(const Value&) {}
  void serialize_block(std::vector<uint8_t>&) const override {}
  void clear() override {}
};

class RangeValueWriter final : public ValueWriter {
 public:
  using Value = RangeValue;
  // The first value of a block may start anywhere; every later one must
  // start where the previous one ended (a caller error otherwise: panics).
  void write(const Value& value);
  void serialize_block(std::vector<uint8_t>& out) const override;
  void clear() override { offsets_.clear(); }

 private:
  std::vector<uint64_t> offsets_;
};

// Readers: load() decodes the section at the front of `payload` and returns
// its length, or nothing when the section is damaged; num_values() bounds the
// entry index that value() may be asked for.
class VoidValueReader {
 public:
  using Value = std::monostate;
  std::optional<size_t> load(std::span<const uint8_t>) { return size_t{0}; }
  size_t num_values() const { return SIZE_MAX; }
  Value value(size_t) const { return {}; }
};

class RangeValueReader {
 public:
  using Value = RangeValue;
  std::optional<size_t> load(std::span<const uint8_t> payload);
  size_t num_values() const { return offsets_.empty() ? 0 : offsets_.size() - 1; }
  // REQUIRES: i < num_values().
  Value value(size_t i) const { return {offsets_[i], offsets_[i + 1]}; }

 private:
  std::vector<uint64_t> offsets_;
};

class BlockAddrValueReader {
 public:
  using Value = BlockAddr;
  std::optional<size_t> load(std::span<const uint8_t> payload);
  size_t num_values() const { return addrs_.size(); }
  Value value(size_t i) const { return addrs_[i]; }

 private:
  std::vector<BlockAddr> addrs_;
};

}  // namespace quillon
