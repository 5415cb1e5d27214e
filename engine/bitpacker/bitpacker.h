// Fixed-width bit-packed integer arrays.
//
// Value i of an array packed at width w occupies bits [i * w, (i + 1) * w) of
// a little-endian bit stream, least significant bit first: the value at bit p
// is the little-endian u64 at byte p / 8, shifted right by p mod 8 and masked
// to w bits. A run of n values takes exactly ceil(n * w / 8) bytes, with no
// padding after its last value.
//
// - BitPacker writes such a run.
// - BitUnpacker reads one value by index, or the rows whose values fall into
//   a range (the core of range filters on fast fields).
//
// Widths are 0 to 56 and 64: a value of up to 56 bits starting at any bit
// offset of a byte fits one 8-byte window, and a 64-bit value always starts
// on a byte boundary. Widths 57 to 63 never occur; compute_num_bits rounds
// them up to 64.
//
// An invalid width or data too short for the requested rows is a broken
// invariant of the caller and panics. Widths and lengths read from a file are
// not the caller's to trust: check them first with
// BitUnpacker::is_valid_num_bits and BitUnpacker::required_bytes and report
// DataCorruption, so that damaged files never reach a panic.
//
// Thread safety: BitUnpacker is an immutable pair of numbers, usable from any
// number of threads. A BitPacker belongs to one writer.
#pragma once

#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>
#include <vector>

#include "engine/common/io_error.h"
#include "engine/common/result.h"

namespace quillon {

// The width needed to store every value in [0, max_value]: the number of
// significant bits of max_value (0 for 0), except that anything needing more
// than 56 bits takes 64, the next width BitUnpacker reads.
uint8_t compute_num_bits(uint64_t max_value);

// An inclusive range of values [low, high]. `exhausted` marks a range that has
// already been walked to its end; its high end then no longer belongs to it.
// Only the row-by-row scan of widths above 32 looks at it.
struct ValueRange {
  uint64_t low = 0;
  uint64_t high = 0;
  bool exhausted = false;
};

// The rows [start, end).
struct RowRange {
  uint32_t start = 0;
  uint32_t end = 0;
};

// How get_ids_for_value_range tests decoded values against the range. Both
// give the same rows; kAvx2 tests 8 values per step and needs a processor
// with 256-bit integer vector instructions (see avx2_available).
enum class RangeFilter : uint8_t { kScalar, kAvx2 };

// Whether this processor runs RangeFilter::kAvx2. Detected once per process.
bool avx2_available();

class BitUnpacker {
 public:
  // Panics with "assertion failed: num_bits <= 7 * 8 || num_bits == 64" for
  // widths 57 to 63 and above 64.
  explicit BitUnpacker(uint8_t num_bits);

  // Whether BitUnpacker(num_bits) would be accepted. Lets a reader turn a
  // damaged width byte into an error instead of a panic.
  static constexpr bool is_valid_num_bits(uint64_t num_bits) {
    return num_bits <= 7 * 8 || num_bits == 64;
  }

  // The bytes a run of num_values values at width num_bits takes:
  // ceil(num_values * num_bits / 8), saturated at 2^64 - 1. Data holding at
  // least required_bytes(n, w) bytes can be read with get(i) for every i < n
  // and with get_ids_for_value_range for every row range ending at or below n.
  static constexpr uint64_t required_bytes(uint64_t num_values, uint64_t num_bits) {
    const unsigned __int128 bits = static_cast<unsigned __int128>(num_values) * num_bits;
    const unsigned __int128 bytes = (bits + 7) / 8;
    return bytes > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(bytes);
  }

  uint8_t num_bits() const { return num_bits_; }
  uint64_t mask() const { return mask_; }

  // The value at index idx. When the data ends before the value's 8-byte
  // window, the missing bytes read as 0. Panics when the value's first byte
  // lies beyond the end of the data.
  uint64_t get(uint32_t idx, std::span<const uint8_t> data) const {
    const uint64_t addr_in_bits = static_cast<uint64_t>(idx) * num_bits_;
    const uint64_t addr = addr_in_bits >> 3;
    const uint32_t shift = static_cast<uint32_t>(addr_in_bits & 7);
    if (addr + 8 <= data.size()) [[likely]] {
      uint64_t word;
      std::memcpy(&word, data.data() + addr, 8);
      if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
      return (word >> shift) & mask_;
    }
    return get_slow(addr, shift, data);
  }

  // Replaces `out` with the rows of `rows`, ascending, whose values v satisfy
  // low <= v <= high. For widths up to 32 the data must hold
  // required_bytes(rows.end, num_bits) bytes, else this panics with
  // "Requested index is out of bounds."; the row range is not clamped to the
  // stored values.
  void get_ids_for_value_range(ValueRange range, RowRange rows, std::span<const uint8_t> data,
                               std::vector<uint32_t>& out) const;
  // The same with the value filter chosen by the caller (tests, benchmarks).
  // Panics when kAvx2 is asked for on a processor without it.
  void get_ids_for_value_range_with(RangeFilter filter, ValueRange range, RowRange rows,
                                    std::span<const uint8_t> data,
                                    std::vector<uint32_t>& out) const;

 private:
  uint64_t get_slow(uint64_t addr, uint32_t shift, std::span<const uint8_t> data) const;
  void get_ids_slow(ValueRange range, RowRange rows, std::span<const uint8_t> data,
                    std::vector<uint32_t>& out) const;
  void get_ids_fast(RangeFilter filter, uint32_t low, uint32_t high, RowRange rows,
                    std::span<const uint8_t> data, std::vector<uint32_t>& out) const;

  uint8_t num_bits_;
  uint64_t mask_;
};

// Writes values at a fixed width, least significant bit first, into a 64-bit
// accumulator; every full accumulator goes out as 8 little-endian bytes, and
// close() writes only the bytes holding bits of the last partial one. The
// width may change from one value to the next (runs of blocks of different
// widths share one stream).
//
// The output is a std::vector<uint8_t> (appended to) or any writer with
// `Result<void, IoError> write_all(std::span<const uint8_t>)`.
class BitPacker {
 public:
  BitPacker() = default;

  // Appends the low num_bits (0 to 64) bits of val. REQUIRES: val < 2^num_bits.
  template <class Out>
  Result<void, IoError> write(uint64_t val, uint8_t num_bits, Out& output) {
    assert(num_bits <= 64);
    assert(num_bits == 64 || (val >> num_bits) == 0);
    if (num_bits == 0) return {};
    mini_buffer_ |= val << mini_buffer_written_;
    mini_buffer_written_ += num_bits;
    if (mini_buffer_written_ < 64) return {};
    uint8_t bytes[8];
    store_le(mini_buffer_, bytes);
    mini_buffer_written_ -= 64;
    // The bits of val that did not fit start the next word; 64 - (bits
    // already in the word) of val went out, never all 64 unless none is left.
    mini_buffer_ = mini_buffer_written_ == 0 ? 0 : val >> (num_bits - mini_buffer_written_);
    return write_bytes(std::span<const uint8_t>(bytes, 8), output);
  }

  // Writes the ceil(bits / 8) bytes holding the bits of the last partial
  // word, nothing when there are none. The packer is empty afterwards.
  template <class Out>
  Result<void, IoError> close(Out& output) {
    const size_t num_bytes = (mini_buffer_written_ + 7) / 8;
    uint8_t bytes[8];
    store_le(mini_buffer_, bytes);
    mini_buffer_ = 0;
    mini_buffer_written_ = 0;
    if (num_bytes == 0) return {};
    return write_bytes(std::span<const uint8_t>(bytes, num_bytes), output);
  }

 private:
  static void store_le(uint64_t word, uint8_t out[8]) {
    for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(word >> (8 * i));
  }

  template <class Out>
  static Result<void, IoError> write_bytes(std::span<const uint8_t> bytes, Out& output) {
    if constexpr (std::is_same_v<Out, std::vector<uint8_t>>) {
      output.insert(output.end(), bytes.begin(), bytes.end());
      return {};
    } else {
      return output.write_all(bytes);
    }
  }

  uint64_t mini_buffer_ = 0;
  uint32_t mini_buffer_written_ = 0;
};

}  // namespace quillon
