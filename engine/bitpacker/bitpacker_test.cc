/*
 * Checks the bit packer and unpacker against hand-computed bytes, against a plain row-by-row scan
 * and against each other. Range queries run through every filter the processor supports, over
 * widths on both sides of the 32-bit split between block decoding and single reads. Random inputs
 * come from fixed seeds, so a failure repeats on the next run. Panics are checked by their exact
 * message, while writer failures are checked as returned errors.
 */
#include "engine/bitpacker/bitpacker.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "engine/common/io_error.h"
#include "engine/common/panic.h"
#include "engine/common/testing/test_util.h"

namespace quillon {
namespace {

using testing_util::panic_message;

using Bytes = std::vector<uint8_t>;

std::vector<RangeFilter> available_filters() {
  // The scalar filter is always in the list, so the range tests still check something on a
  // processor without AVX2.
  std::vector<RangeFilter> filters{RangeFilter::kScalar};
  if (avx2_available()) filters.push_back(RangeFilter::kAvx2);
  return filters;
}

// Rows of `rows` whose value lies in `range`, testing every row with get().
std::vector<uint32_t> brute_force_ids(const BitUnpacker& unpacker, ValueRange range,
                                      RowRange rows, std::span<const uint8_t> data) {
  std::vector<uint32_t> ids;
  for (uint32_t r = rows.start; r < rows.end; ++r) {
    const uint64_t v = unpacker.get(r, data);
    // The high end is inclusive here and range.exhausted is ignored, so this is a valid reference
    // only for ranges that do not set the flag.
    if (range.low <= v && v <= range.high) ids.push_back(r);
  }
  return ids;
}

TEST(BitUnpackerTest, AcceptsExactlyWidthsUpTo56And64) {
  // The loop covers the whole uint8_t domain. The counter is wider than the width type because a
  // uint8_t would wrap from 255 to 0 and never end the loop.
  for (uint32_t w = 0; w <= 255; ++w) {
    SCOPED_TRACE(w);
    const bool valid = w <= 56 || w == 64;
    EXPECT_EQ(BitUnpacker::is_valid_num_bits(w), valid);
    if (valid) {
      const BitUnpacker unpacker(static_cast<uint8_t>(w));
      EXPECT_EQ(unpacker.num_bits(), w);
      EXPECT_EQ(unpacker.mask(), w == 64 ? UINT64_MAX : (uint64_t{1} << w) - 1);
    } else {
      EXPECT_EQ(panic_message([&] { BitUnpacker unpacker(static_cast<uint8_t>(w)); }),
                "assertion failed: num_bits <= 7 * 8 || num_bits == 64");
    }
  }
}

TEST(BitUnpackerTest, Width3ReadsPastTheEndAsZeros) {
  // Read as a little-endian number this is 0x01FA, so bits 0 to 2 give 2, bits 3 to 5 give 7, and
  // bits 6 to 8 give 7 across the byte boundary. Two bytes are less than one 8-byte window, so all
  // these reads go through get_slow.
  const Bytes data{0xFA, 0x01};
  const BitUnpacker unpacker(3);
  const std::vector<uint64_t> expected{2, 7, 7, 0, 0, 0};
  for (uint32_t i = 0; i < expected.size(); ++i) EXPECT_EQ(unpacker.get(i, data), expected[i]) << i;
  // Index 6 starts at byte 2, the end of the data: nothing left to read.
  EXPECT_EQ(unpacker.get(6, data), 0u);
  // Index 8 starts at bit 24, which is byte 3. That is past the end of the 2 bytes rather than
  // exactly at it, so it panics where index 6 gave 0.
  EXPECT_EQ(panic_message([&] { (void)unpacker.get(8, data); }),
            "range start index 3 out of range for slice of length 2");
}

TEST(BitUnpackerTest, Width64ReadsLittleEndianWords) {
  Bytes data;
  const std::vector<uint64_t> words{0x0123456789ABCDEFull, UINT64_MAX, 0x1122334455667788ull};
  for (uint64_t w : words) {
    for (int i = 0; i < 8; ++i) data.push_back(static_cast<uint8_t>(w >> (8 * i)));
  }
  // With all 24 bytes present, even the last word's window at byte 16 ends exactly at the end of
  // the data, so these reads take the direct path in get().
  const BitUnpacker unpacker(64);
  for (uint32_t i = 0; i < words.size(); ++i) EXPECT_EQ(unpacker.get(i, data), words[i]);
  // A truncated last word reads its missing high bytes as zeros.
  const Bytes truncated(data.begin(), data.begin() + 20);
  // Four bytes remain from byte 16: 88, 77, 66 and 55 in hex. They form the low half of the word.
  EXPECT_EQ(unpacker.get(2, truncated), 0x55667788u);
}

TEST(BitUnpackerTest, Width0IsAlwaysZeroAndNeedsNoData) {
  const BitUnpacker unpacker(0);
  const Bytes empty;
  EXPECT_EQ(unpacker.get(0, empty), 0u);
  // The bit address is index times 0, so even the largest index stays at byte 0 and cannot run out
  // of range.
  EXPECT_EQ(unpacker.get(UINT32_MAX, empty), 0u);
  // Sixteen bytes are enough for the direct path, where only the zero mask keeps the 0xFF bytes
  // out of the result.
  EXPECT_EQ(unpacker.get(5, Bytes(16, 0xFF)), 0u);
  for (RangeFilter filter : available_filters()) {
    // The old element 42 must disappear, because a query replaces the vector's contents instead of
    // appending. Rows 3 to 99 make 97 results, enough to include block decoding at width 0.
    std::vector<uint32_t> out{42};
    unpacker.get_ids_for_value_range_with(filter, {0, 0}, {3, 100}, empty, out);
    ASSERT_EQ(out.size(), 97u);
    EXPECT_EQ(out.front(), 3u);
    EXPECT_EQ(out.back(), 99u);
    unpacker.get_ids_for_value_range_with(filter, {1, 5}, {3, 100}, empty, out);
    EXPECT_TRUE(out.empty());
  }
}

TEST(BitPackerTest, ComputeNumBits) {
  // The pairs sit on both sides of each change of width: 255 and 256 around 8 bits, 2^32 - 1 and
  // 2^32 around 32 bits, and 2^56 - 1 and 2^56 where the result jumps from 56 to 64.
  const std::vector<std::pair<uint64_t, uint8_t>> cases{
      {0, 0},   {1, 1},   {2, 2},          {3, 2},
      {255, 8}, {256, 9}, {UINT32_MAX, 32}, {uint64_t{1} << 32, 33},
      {(uint64_t{1} << 56) - 1, 56},       {uint64_t{1} << 56, 64},
      {(uint64_t{1} << 63) - 1, 64},       {UINT64_MAX, 64},
  };
  for (auto [value, bits] : cases) {
    EXPECT_EQ(compute_num_bits(value), bits) << value;
    EXPECT_TRUE(BitUnpacker::is_valid_num_bits(compute_num_bits(value)));
  }
}

TEST(BitUnpackerTest, RequiredBytes) {
  EXPECT_EQ(BitUnpacker::required_bytes(0, 64), 0u);
  EXPECT_EQ(BitUnpacker::required_bytes(1000, 0), 0u);
  EXPECT_EQ(BitUnpacker::required_bytes(4, 3), 2u);
  // Three values of 3 bits take 9 bits, one more than a byte, and so need 2 bytes. The 12 bits of
  // the case above round up to the same size.
  EXPECT_EQ(BitUnpacker::required_bytes(3, 3), 2u);
  EXPECT_EQ(BitUnpacker::required_bytes(8, 7), 7u);
  EXPECT_EQ(BitUnpacker::required_bytes(9, 7), 8u);
  EXPECT_EQ(BitUnpacker::required_bytes(UINT32_MAX, 64), uint64_t{UINT32_MAX} * 8);
  // Lengths read from a damaged file must not wrap around.
  EXPECT_EQ(BitUnpacker::required_bytes(UINT64_MAX, 64), UINT64_MAX);
  // The count is 2^61, so the run takes 2^67 bits or 2^64 bytes, just one more than the cap. In
  // 64-bit arithmetic the bit count would wrap to 0 and make any data look long enough.
  EXPECT_EQ(BitUnpacker::required_bytes(UINT64_MAX / 8 + 1, 64), UINT64_MAX);
}

TEST(BitUnpackerTest, ValueRangeEdges) {
  std::mt19937_64 rng(7);
  // Widths 5, 20 and 32 are decoded into 32-bit values and filtered; width 40 is compared row by
  // row as 64-bit values.
  for (uint8_t w : {5, 20, 32, 40}) {
    SCOPED_TRACE(int{w});
    const BitUnpacker unpacker(w);
    Bytes data(BitUnpacker::required_bytes(200, w));
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    // At widths up to 32 this range passes through all three decoding stages: rows 3 to 7 singly,
    // five blocks from row 8 to 167, and rows 168 to 196 singly.
    const RowRange rows{3, 197};
    for (RangeFilter filter : available_filters()) {
      std::vector<uint32_t> out{1, 2, 3};
      // A range whose low end exceeds its high end matches nothing, and the three stale elements
      // must be gone as well.
      unpacker.get_ids_for_value_range_with(filter, {10, 9}, rows, data, out);
      EXPECT_TRUE(out.empty());
      // Every value lies in [0, mask], so the whole row range comes back.
      unpacker.get_ids_for_value_range_with(filter, {0, unpacker.mask()}, rows, data, out);
      ASSERT_EQ(out.size(), 194u);
      for (uint32_t k = 0; k < out.size(); ++k) EXPECT_EQ(out[k], 3 + k);
      // A range above 2^32 - 1 cannot match a value of up to 32 bits; for
      // wider values it is compared as is.
      const ValueRange high_range{uint64_t{1} << 32, UINT64_MAX};
      unpacker.get_ids_for_value_range_with(filter, high_range, rows, data, out);
      EXPECT_EQ(out, brute_force_ids(unpacker, high_range, rows, data));
      // A high end beyond 2^32 - 1 is capped, not wrapped.
      const ValueRange capped{5, (uint64_t{1} << 32) + 1};
      unpacker.get_ids_for_value_range_with(filter, capped, rows, data, out);
      EXPECT_EQ(out, brute_force_ids(unpacker, capped, rows, data));
      // If the high end were cut to 32 bits it would become 1, below the low end of 5, and the
      // narrower widths would return no rows.
      EXPECT_FALSE(out.empty());
      // An empty or reversed row range gives nothing.
      unpacker.get_ids_for_value_range_with(filter, {0, UINT64_MAX}, {50, 50}, data, out);
      EXPECT_TRUE(out.empty());
      // A plain end - start would wrap to a huge count here, so this checks that a reversed row
      // range is treated as length 0.
      unpacker.get_ids_for_value_range_with(filter, {0, UINT64_MAX}, {60, 50}, data, out);
      EXPECT_TRUE(out.empty());
    }
  }
}

TEST(BitUnpackerTest, Width32FullRangeReturnsEveryRow) {
  Bytes data(4 * 100);
  std::mt19937_64 rng(3);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  // This is the top byte of value 50, which makes the value at least 0xFF000000. A filter
  // comparing signed 32-bit integers would take it for a negative number and drop row 50.
  data[4 * 50 + 3] = 0xFF;  // at least one value >= 2^31
  const BitUnpacker unpacker(32);
  for (RangeFilter filter : available_filters()) {
    std::vector<uint32_t> out;
    unpacker.get_ids_for_value_range_with(filter, {0, UINT32_MAX}, {0, 100}, data, out);
    ASSERT_EQ(out.size(), 100u);
    for (uint32_t k = 0; k < 100; ++k) EXPECT_EQ(out[k], k);
  }
}

// Random bytes at every width, rows starting off the 8-row grid and ending
// inside a 32-row block, ranges drawn from the stored values: the blockwise
// decode and both filters must agree with reading every row with get(). The
// data is cut to exactly the bytes the row range needs, so any read past them
// shows under the address sanitizer.
TEST(BitUnpackerTest, ValueRangeMatchesBruteForce) {
  std::mt19937_64 rng(12345);
  const uint32_t kRows = 300;
  std::vector<uint8_t> widths;
  for (uint8_t w = 0; w <= 32; ++w) widths.push_back(w);
  for (uint8_t w : {33, 40, 55, 56, 64}) widths.push_back(w);
  // Blocks start at the first multiple of 8 after the start row, so {0, 40} just fits one block,
  // rows 8 to 39. {250, 283} spans 33 rows but fits none, as a block from row 256 would end at
  // 288.
  const std::vector<RowRange> row_ranges{
      {0, 300}, {1, 300}, {3, 45}, {7, 250}, {8, 72}, {13, 77}, {5, 51}, {0, 40},
      {9, 299}, {100, 140}, {17, 18}, {0, 0}, {250, 283}, {2, 42}, {40, 41},
  };
  for (uint8_t w : widths) {
    SCOPED_TRACE("width " + std::to_string(w));
    const BitUnpacker unpacker(w);
    Bytes all(BitUnpacker::required_bytes(kRows, w));
    for (auto& b : all) b = static_cast<uint8_t>(rng());
    for (RowRange rows : row_ranges) {
      SCOPED_TRACE("rows " + std::to_string(rows.start) + ".." + std::to_string(rows.end));
      // A separate copy makes the allocation end where the needed bytes end; a view into the full
      // array would hide reads past them.
      const Bytes data(all.begin(), all.begin() + BitUnpacker::required_bytes(rows.end, w));
      std::vector<ValueRange> ranges{{0, UINT64_MAX}, {0, 0}, {unpacker.mask(), unpacker.mask()}};
      for (int i = 0; i < 6; ++i) {
        // Bounds are drawn from the full array because the cut data may not hold the chosen row. A
        // drawn value may therefore lie outside the queried rows, which also exercises ranges with
        // few or no matches.
        uint64_t a = unpacker.get(static_cast<uint32_t>(rng() % kRows), all);
        uint64_t b = unpacker.get(static_cast<uint32_t>(rng() % kRows), all);
        if (a > b) std::swap(a, b);
        ranges.push_back({a, b});
        ranges.push_back({a, a});
      }
      for (ValueRange range : ranges) {
        const auto expected = brute_force_ids(unpacker, range, rows, data);
        for (RangeFilter filter : available_filters()) {
          // Five junk elements check that old contents and an old size have no effect on the
          // result.
          std::vector<uint32_t> out(5, 77);
          unpacker.get_ids_for_value_range_with(filter, range, rows, data, out);
          ASSERT_EQ(out, expected) << "filter " << static_cast<int>(filter) << " range ["
                                   << range.low << ", " << range.high << "]";
        }
        // The entry point that picks the filter itself must agree too.
        std::vector<uint32_t> out;
        unpacker.get_ids_for_value_range(range, rows, data, out);
        ASSERT_EQ(out, expected);
      }
    }
  }
}

TEST(BitUnpackerTest, ValueRangeNeedsTheBytesOfItsRows) {
  const BitUnpacker unpacker(7);
  // 100 values of 7 bits take 700 bits, or 88 bytes. Row 100 raises that to 707 bits and 89 bytes,
  // so a range ending at 101 is one byte short and panics even though most of its rows are stored.
  const Bytes data(BitUnpacker::required_bytes(100, 7));
  std::vector<uint32_t> out;
  unpacker.get_ids_for_value_range({0, 10}, {0, 100}, data, out);
  // The data is all zeros, so every row lies in [0, 10].
  EXPECT_EQ(out.size(), 100u);
  EXPECT_EQ(panic_message([&] { unpacker.get_ids_for_value_range({0, 10}, {90, 101}, data, out); }),
            "Requested index is out of bounds.");
}

// The exhausted flag drops the high end only in the row-by-row scan of widths
// above 32; narrower widths keep it.
TEST(BitUnpackerTest, ExhaustedRangeExcludesHighOnlyAbove32Bits) {
  for (uint8_t w : {20, 40}) {
    SCOPED_TRACE(int{w});
    Bytes data;
    BitPacker packer;
    // Rows 1, 2 and 3 hold 5, 6 and 5. Excluding the high end 6 removes just row 2, which tells
    // the two treatments of the flag apart.
    for (uint64_t v : {4, 5, 6, 5, 7}) ASSERT_TRUE(packer.write(v, w, data).ok());
    ASSERT_TRUE(packer.close(data).ok());
    const BitUnpacker unpacker(w);
    for (RangeFilter filter : available_filters()) {
      std::vector<uint32_t> out;
      unpacker.get_ids_for_value_range_with(filter, {5, 6, false}, {0, 5}, data, out);
      EXPECT_EQ(out, (std::vector<uint32_t>{1, 2, 3}));
      unpacker.get_ids_for_value_range_with(filter, {5, 6, true}, {0, 5}, data, out);
      if (w > 32) {
        EXPECT_EQ(out, (std::vector<uint32_t>{1, 3}));
      } else {
        EXPECT_EQ(out, (std::vector<uint32_t>{1, 2, 3}));
      }
    }
  }
}

// A writer with the engine's write_all interface, failing on demand.
struct TestWriter {
  Bytes bytes;
  bool fail = false;
  Result<void, IoError> write_all(std::span<const uint8_t> b) {
    // The error returns before anything is stored, so bytes holds only successful writes.
    if (fail) return IoError(IoErrorKind::kOther, "disk full");
    bytes.insert(bytes.end(), b.begin(), b.end());
    return {};
  }
};

TEST(BitPackerTest, ExactBytes) {
  struct Case {
    std::vector<std::pair<uint64_t, uint8_t>> values;  // (value, width)
    Bytes expected;
  };
  const std::vector<Case> cases{
      {{}, {}},
      {{{0, 0}, {0, 0}}, {}},
      // 010 111 111 000 from the least significant end.
      {{{2, 3}, {7, 3}, {7, 3}, {0, 3}}, {0xFA, 0x01}},
      // The second value's low 24 bits complete the first word; its high 16
      // bits are the last two bytes.
      {{{0xABCDEF0123, 40}, {0x456789ABCD, 40}},
       {0x23, 0x01, 0xEF, 0xCD, 0xAB, 0xCD, 0xAB, 0x89, 0x67, 0x45}},
      {{{0x0102030405060708, 64}, {UINT64_MAX, 64}},
       {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
        0xFF}},
      // Widths may change between values; a 64-bit value off the word
      // boundary is split across two words.
      {{{1, 1}, {0x8000000000000001, 64}}, {0x03, 0, 0, 0, 0, 0, 0, 0, 0x01}},
      {{{1, 1}, {0, 0}, {3, 2}}, {0x07}},
  };
  // Each case goes through both kinds of output, the vector that is appended to and the writer
  // with write_all, and must give the same bytes. In the split case, 1 bit plus 64 bits fill a
  // first word of value 3, and the top bit left over becomes the final byte 0x01 on close.
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    Bytes out;
    TestWriter writer;
    BitPacker to_vec;
    BitPacker to_writer;
    for (auto [value, width] : cases[i].values) {
      ASSERT_TRUE(to_vec.write(value, width, out).ok());
      ASSERT_TRUE(to_writer.write(value, width, writer).ok());
    }
    ASSERT_TRUE(to_vec.close(out).ok());
    ASSERT_TRUE(to_writer.close(writer).ok());
    EXPECT_EQ(out, cases[i].expected);
    EXPECT_EQ(writer.bytes, cases[i].expected);
  }
}

TEST(BitPackerTest, WriteErrorsAreReturned) {
  TestWriter writer;
  writer.fail = true;
  BitPacker packer;
  // 40 bits do not fill the 64-bit accumulator, so the writer is not called yet. The second write
  // reaches 80 bits, sends the full word and returns the writer's error.
  ASSERT_TRUE(packer.write(5, 40, writer).ok());  // still in the accumulator
  const auto full_word = packer.write(5, 40, writer);
  ASSERT_FALSE(full_word.ok());
  EXPECT_EQ(full_word.error().message(), "disk full");
  BitPacker other;
  ASSERT_TRUE(other.write(1, 3, writer).ok());
  // Three bits leave the packer only on close, so a caller that ignores the result of close would
  // miss this failure.
  EXPECT_FALSE(other.close(writer).ok());
}

TEST(BitPackerTest, RoundTripsThroughUnpackerAtEveryWidth) {
  std::mt19937_64 rng(99);
  for (uint32_t w = 0; w <= 64; ++w) {
    if (!BitUnpacker::is_valid_num_bits(w)) continue;
    SCOPED_TRACE(w);
    const uint64_t mask = w == 64 ? UINT64_MAX : (uint64_t{1} << w) - 1;
    // Eight values end on a byte boundary at any width, since 8 * w bits are w bytes. 1 and 7
    // usually end inside a byte, and 77 runs over several accumulator words at all but the
    // smallest widths.
    for (uint32_t n : {1u, 7u, 8u, 77u}) {
      std::vector<uint64_t> values(n);
      for (auto& v : values) v = rng() & mask;
      // A value with all its bits set shows up a mask that is too narrow or bits lost in packing,
      // which random values might miss.
      values[0] = mask;
      Bytes data;
      BitPacker packer;
      for (uint64_t v : values) ASSERT_TRUE(packer.write(v, static_cast<uint8_t>(w), data).ok());
      ASSERT_TRUE(packer.close(data).ok());
      // The packed size must match exactly, because readers use required_bytes to decide whether
      // data is long enough and the format has no padding.
      ASSERT_EQ(data.size(), BitUnpacker::required_bytes(n, w));
      const BitUnpacker unpacker(static_cast<uint8_t>(w));
      for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(unpacker.get(i, data), values[i]) << i;
    }
  }
}

}  // namespace
}  // namespace quillon
