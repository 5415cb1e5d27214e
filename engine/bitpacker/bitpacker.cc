/*
 * Computes packing widths and reads fixed-width values back, singly or as the rows whose values
 * fall into a range. A range query picks a value filter, then splits by width: above 32 bits, rows
 * are read and compared one by one; up to 32 bits, the values are decoded into the output vector
 * and filtered there. Both routes read single rows with get(), which falls back to get_slow near
 * the end of the data.
 */
#include "engine/bitpacker/bitpacker.h"

#include <algorithm>
#include <string>

#include "engine/bitpacker/block_unpack.h"
#include "engine/bitpacker/filter_vec.h"
#include "engine/common/panic.h"

namespace quillon {

uint8_t compute_num_bits(uint64_t max_value) {
  // countl_zero(0) is 64, so 0 yields width 0. 255 has 56 leading zeros and yields 8; 2^56 needs
  // 57 bits and is raised to 64.
  const int bits = 64 - std::countl_zero(max_value);
  return static_cast<uint8_t>(bits <= 56 ? bits : 64);
}

// The mask is computed before the body checks the width. Shifting by 64 or more is undefined, so
// those widths take the all-ones branch.
BitUnpacker::BitUnpacker(uint8_t num_bits)
    : num_bits_(num_bits),
      mask_(num_bits >= 64 ? ~uint64_t{0} : (uint64_t{1} << num_bits) - 1) {
  if (!is_valid_num_bits(num_bits)) {
    panic("assertion failed: num_bits <= 7 * 8 || num_bits == 64");
  }
}

uint64_t BitUnpacker::get_slow(uint64_t addr, uint32_t shift,
                               std::span<const uint8_t> data) const {
  if (num_bits_ == 0) return 0;
  // addr == data.size() passes and reads as 0; past that, the subtraction below would wrap.
  if (addr > data.size()) {
    panic("range start index " + std::to_string(addr) + " out of range for slice of length " +
          std::to_string(data.size()));
  }
  const size_t available = std::min<size_t>(8, data.size() - addr);
  uint64_t word = 0;
  for (size_t i = 0; i < available; ++i) word |= uint64_t{data[addr + i]} << (8 * i);
  return (word >> shift) & mask_;
}

void BitUnpacker::get_ids_for_value_range(ValueRange range, RowRange rows,
                                          std::span<const uint8_t> data,
                                          std::vector<uint32_t>& out) const {
  get_ids_for_value_range_with(avx2_available() ? RangeFilter::kAvx2 : RangeFilter::kScalar,
                               range, rows, data, out);
}

void BitUnpacker::get_ids_for_value_range_with(RangeFilter filter, ValueRange range,
                                               RowRange rows, std::span<const uint8_t> data,
                                               std::vector<uint32_t>& out) const {
  if (filter == RangeFilter::kAvx2 && !avx2_available()) {
    panic("AVX2 is not available on this processor");
  }
  if (num_bits_ > 32) {
    get_ids_slow(range, rows, data, out);
    return;
  }
  // Values of at most 32 bits never reach 2^32.
  if (range.low > UINT32_MAX) {
    out.clear();
    return;
  }
  // Capping comes before the cast: 2^32 + 1 would otherwise become 1 and lose matches.
  const uint32_t high = static_cast<uint32_t>(std::min<uint64_t>(range.high, UINT32_MAX));
  get_ids_fast(filter, static_cast<uint32_t>(range.low), high, rows, data, out);
}

void BitUnpacker::get_ids_slow(ValueRange range, RowRange rows, std::span<const uint8_t> data,
                               std::vector<uint32_t>& out) const {
  out.clear();
  for (uint32_t row = rows.start; row < rows.end; ++row) {
    const uint64_t v = get(row, data);
    const bool below_high = range.exhausted ? v < range.high : v <= range.high;
    if (range.low <= v && below_high) out.push_back(row);
  }
}

void BitUnpacker::get_ids_fast(RangeFilter filter, uint32_t low, uint32_t high, RowRange rows,
                               std::span<const uint8_t> data, std::vector<uint32_t>& out) const {
  const uint32_t n = rows.end > rows.start ? rows.end - rows.start : 0;
  out.resize(n);
  if (required_bytes(rows.end, num_bits_) > data.size()) {
    panic("Requested index is out of bounds.");
  }
  uint32_t* values = out.data();
  // Whole blocks start at a row that is a multiple of 8, hence on a byte
  // boundary; the rows before the first such row are read one by one.
  const uint64_t first_block_row = uint64_t{rows.start} + (8 - rows.start % 8);
  // A start already on a multiple of 8 still moves on by 8. Rows [3, 45) read 3 to 7 singly, 8 to
  // 39 as a block, then 40 to 44 singly.
  if (uint64_t{rows.end} >= first_block_row + kBlockLen) {
    uint32_t row = rows.start;
    size_t pos = 0;
    for (; row < first_block_row; ++row) values[pos++] = static_cast<uint32_t>(get(row, data));
    for (; rows.end - row >= kBlockLen; row += kBlockLen, pos += kBlockLen) {
      const uint64_t byte = uint64_t{num_bits_} * row / 8;
      unpack32(num_bits_, data.data() + byte, values + pos);
    }
    for (; row < rows.end; ++row) values[pos++] = static_cast<uint32_t>(get(row, data));
  } else {
    for (uint32_t k = 0; k < n; ++k) values[k] = static_cast<uint32_t>(get(rows.start + k, data));
  }
  // The filter overwrites the decoded values with matching row numbers, counted from rows.start,
  // and returns how many it kept.
  out.resize(filter_vec_in_place(filter, low, high, rows.start, values, n));
}

}  // namespace quillon
