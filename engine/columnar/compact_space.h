// Compact space: the 128-bit values of an IP address column numbered into
// small codes.
//
// The value space 0 .. 2^128 - 1 is cut into covered ranges, which hold the
// column's values, and removed gaps, which hold none; covered ranges are
// numbered consecutively from code 1, so codes fit in at most 32 bits. A gap
// is removed only when the bits it saves over all stored values exceed a
// fixed charge per cut.
//
// Column values layout: VInt count, code byte 1, the codes bit-packed at
// num_bits, then a footer (8 flag bytes, VInt128 min, max and count, u8
// num_bits, VInt range count, per range VInt128 deltas) and the footer length
// as u32. Opening distrusts all of it: a damaged footer is an invalid-data or
// unexpected-end IoError, never a read outside the bytes.
//
// Thread safety: CompactSpace and the readers are immutable; building and
// writing run on the caller's thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <vector>

#include "engine/columnar/byte_sink.h"
#include "engine/columnar/column_values.h"
#include "engine/common/vint.h"

namespace quillon {

// The 16 octets of an IP address (IPv4 addresses in their mapped IPv6 form).
using Ipv6Addr = std::array<uint8_t, 16>;

// The octets as one number, first octet most significant.
u128 ip_to_u128(const Ipv6Addr& ip);
Ipv6Addr u128_to_ip(u128 value);

inline constexpr u128 kU128Max = ~u128{0};

struct CoveredRange {
  u128 value_start = 0;
  u128 value_end = 0;  // inclusive
  uint32_t compact_start = 0;

  friend bool operator==(const CoveredRange&, const CoveredRange&) = default;
};

// A removed gap [start, end], inclusive.
struct ValueGap {
  u128 start = 0;
  u128 end = 0;
};

class CompactSpace {
 public:
  CompactSpace() = default;
  explicit CompactSpace(std::vector<CoveredRange> ranges) : ranges_(std::move(ranges)) {}

  // The code of v, or (when v lies in a removed gap) the index of the first
  // covered range starting above v.
  struct Lookup {
    bool found;
    uint32_t code_or_index;
  };
  Lookup value_to_compact(u128 v) const;
  // The value of code c. Codes below the first range (only in damaged data)
  // read as the first range's start rather than leaving the range list.
  u128 compact_to_value(uint32_t c) const;

  const std::vector<CoveredRange>& ranges() const { return ranges_; }
  uint32_t max_code() const;

 private:
  std::vector<CoveredRange> ranges_;
};

namespace compact_space {

// Cuts the gaps that pay for themselves out of the space of `values`
// (distinct, ascending); `num_values` counts repeats.
CompactSpace build(const std::set<u128>& values, uint32_t num_values);
// The covered ranges left between `removed` gaps. Panics with "overlapping or
// adjacent ranges detected" when two gaps touch.
CompactSpace finish(std::vector<ValueGap> removed);

using U128Iterable = std::function<void(const std::function<void(u128)>&)>;

// Appends the column values of `values` (walked twice) to `out`.
Result<void, IoError> serialize_u128_column_values(const U128Iterable& values, ByteSink& out);
Result<void, IoError> serialize_u128_column_values(const U128Iterable& values, std::vector<uint8_t>& out);

// Reads the count and code byte from the front of `bytes`, advancing past them.
Result<uint32_t, IoError> read_header(OwnedBytes& bytes);

class CompactSpaceReader;
// Opens the bytes after the header.
Result<std::shared_ptr<const CompactSpaceReader>, IoError> open_u128_column_values(
    OwnedBytes bytes);

}  // namespace compact_space

namespace compact_space {

class CompactSpaceReader final : public ColumnValues<Ipv6Addr> {
 public:
  CompactSpaceReader(OwnedBytes data, CompactSpace space, u128 min_value, u128 max_value,
                     uint32_t num_vals, uint8_t num_bits)
      : data_(std::move(data)),
        space_(std::move(space)),
        unpacker_(num_bits),
        min_value_(min_value),
        max_value_(max_value),
        num_vals_(num_vals) {}

  uint32_t code(uint32_t idx) const {
    return static_cast<uint32_t>(unpacker_.get(idx, {data_.data(), data_.len()}));
  }
  u128 get_u128(uint32_t idx) const { return space_.compact_to_value(code(idx)); }

  Ipv6Addr get_val(uint32_t idx) const override { return u128_to_ip(get_u128(idx)); }
  void get_row_ids_for_value_range(Ipv6Addr low, Ipv6Addr high, RowRange rows,
                                   std::vector<uint32_t>& hits) const override {
    get_row_ids_for_u128_range(ip_to_u128(low), ip_to_u128(high), rows, hits);
  }
  // Appends the positions whose value lies in [low, high].
  void get_row_ids_for_u128_range(u128 low, u128 high, RowRange rows,
                                  std::vector<uint32_t>& hits) const;
  Ipv6Addr min_value() const override { return u128_to_ip(min_value_); }
  Ipv6Addr max_value() const override { return u128_to_ip(max_value_); }
  uint32_t num_vals() const override { return num_vals_; }

  u128 min_u128() const { return min_value_; }
  u128 max_u128() const { return max_value_; }
  const CompactSpace& space() const { return space_; }

 private:
  OwnedBytes data_;
  CompactSpace space_;
  BitUnpacker unpacker_;
  u128 min_value_;
  u128 max_value_;
  uint32_t num_vals_;
};

}  // namespace compact_space

// An IP column presented as its compact codes.
class CompactCodeColumnValues final : public ColumnValues<uint64_t> {
 public:
  explicit CompactCodeColumnValues(std::shared_ptr<const compact_space::CompactSpaceReader> reader)
      : reader_(std::move(reader)) {}

  uint64_t get_val(uint32_t idx) const override { return reader_->code(idx); }
  // Bounds are codes (their low 32 bits); a high code below every range
  // matches nothing, a low one below every range starts at the first.
  void get_row_ids_for_value_range(uint64_t low, uint64_t high, RowRange rows,
                                   std::vector<uint32_t>& hits) const override;
  // Codes of the stored minimum and maximum (0 when damaged data leaves them
  // without one).
  uint64_t min_value() const override;
  uint64_t max_value() const override;
  uint32_t num_vals() const override { return reader_->num_vals(); }

 private:
  std::shared_ptr<const compact_space::CompactSpaceReader> reader_;
};

}  // namespace quillon
