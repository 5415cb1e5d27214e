/*
 * Writes small columns to bytes, opens them again and compares ranges, values and searches with
 * what the input demands. The write and open helpers go through the same steps as a real column,
 * header first, so a test can also alter the bytes in between. Searches are checked against a
 * plain scan of the input. Random data comes from fixed seeds, so a failing case repeats.
 */
#include "engine/columnar/compact_space.h"

#include <gtest/gtest.h>

#include <random>

#include "engine/common/testing/test_util.h"

namespace quillon {
namespace {

using testing_util::panic_message;
using Bytes = std::vector<uint8_t>;

// The lambda goes through vals afresh on each call, as the serializer walks its input twice.
Bytes write(const std::vector<u128>& vals) {
  Bytes out;
  auto res = compact_space::serialize_u128_column_values(
      [&](const std::function<void(u128)>& visit) {
        for (u128 v : vals) visit(v);
      },
      out);
  EXPECT_TRUE(res.ok());
  return out;
}

// read_header advances b past the count and code byte, which leaves it where opening expects to
// start.
Result<std::shared_ptr<const compact_space::CompactSpaceReader>, IoError> open(const Bytes& bytes) {
  OwnedBytes b = OwnedBytes::from_vec(bytes);
  auto header = compact_space::read_header(b);
  if (!header.ok()) return header.error();
  return compact_space::open_u128_column_values(b);
}

// Gives null after a failed open.
std::shared_ptr<const compact_space::CompactSpaceReader> open_ok(const Bytes& bytes) {
  auto r = open(bytes);
  EXPECT_TRUE(r.ok()) << r.error().to_string();
  return r.ok() ? r.value() : nullptr;
}

TEST(CompactSpaceTest, EmptyColumnBytes) {
  // Count 0 and code byte 1, no packed codes, then the footer: eight flag bytes, min, max and
  // count as 0, width 1, one range, and its two zero deltas. These make 15 bytes, the 0x0F in the
  // length. A VInt's last byte has its high bit set, so 0 is written as 0x80.
  const Bytes want = {0x80, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0x80, 0x80, 0x80,
                      0x01, 0x81, 0x80, 0x80, 0x0F, 0x00, 0x00, 0x00};
  const Bytes bytes = write({});
  EXPECT_EQ(bytes, want);
  auto reader = open_ok(bytes);
  EXPECT_EQ(reader->num_vals(), 0u);
  EXPECT_EQ(reader->space().ranges(), (std::vector<CoveredRange>{{0, 0, 1}}));
}

TEST(CompactSpaceTest, BuilderCases) {
  const u128 v = (u128{1} << 100) + 12345;
  struct Case {
    const char* name;
    std::vector<u128> values;
    std::vector<CoveredRange> ranges;
    uint32_t num_bits;
  };
  // Gaps are cut only when they save more than 36 bits each. In 10, 11, 13 the gap is too small to
  // be tried, and four codes need 3 bits. Cutting 1..99 lowers the width from 7 to 2 bits: with
  // two values that saves 10 bits and the gap stays, with ten it saves 50 and the gap goes. Over
  // the whole space the cut is forced, as codes must fit 32 bits.
  const std::vector<Case> cases = {
      {"one value", {v, v, v}, {{v, v, 1}}, 1},
      {"no gap", {10, 11, 13}, {{10, 13, 1}}, 3},
      {"gap not worth it", {0, 100}, {{0, 100, 1}}, 7},
      {"gap worth it", {0, 100, 0, 100, 0, 100, 0, 100, 0, 100}, {{0, 0, 1}, {100, 100, 2}}, 2},
      {"whole space", {0, kU128Max}, {{0, 0, 1}, {kU128Max, kU128Max, 2}}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes bytes = write(c.values);
    auto reader = open_ok(bytes);
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(reader->space().ranges(), c.ranges);
    // The width byte sits just before the range count.
    const size_t footer_len = bytes[bytes.size() - 4];
    // Reading only the lowest length byte is enough because these footers are shorter than 256
    // bytes.
    const size_t footer = bytes.size() - 4 - footer_len;
    size_t pos = footer + 8;
    // Steps over min, max and count, each ending at the first byte with its high bit set.
    for (int i = 0; i < 3; ++i) {
      while ((bytes[pos] & 0x80) == 0) ++pos;
      ++pos;
    }
    EXPECT_EQ(bytes[pos], c.num_bits);
    for (uint32_t i = 0; i < c.values.size(); ++i) EXPECT_TRUE(reader->get_u128(i) == c.values[i]);
  }
  // 12 is not stored but still has its code.
  const CompactSpace s = compact_space::build({10, 11, 13}, 3);
  // The single range 10..13 starts at code 1, so 12 has code 1 + (12 - 10) = 3.
  EXPECT_EQ(s.value_to_compact(12).code_or_index, 3u);
  // 10 follows 9 directly, which leaves no covered value between the two gaps.
  EXPECT_EQ(panic_message([] { compact_space::finish({{5, 9}, {10, 20}}); }),
            "overlapping or adjacent ranges detected");
}

TEST(CompactSpaceTest, SearchesAroundGaps) {
  // Values cluster at 1000..1003 and 5000..5003, repeated so the gap pays.
  std::vector<u128> vals;
  // The 160 values span 4004 numbers, or 12 bits; without the gap 8 codes need 4 bits, saving 1280
  // bits against 36. Each run of eight rows then holds codes 1 to 8 in order.
  for (int rep = 0; rep < 20; ++rep) {
    for (u128 b : {1000, 5000}) {
      for (u128 k = 0; k < 4; ++k) vals.push_back(b + k);
    }
  }
  auto reader = open_ok(write(vals));
  ASSERT_EQ(reader->space().ranges().size(), 2u);
  struct Case {
    u128 lo, hi;
  };
  for (const Case& c : std::vector<Case>{{2000, 3000},  // both in one gap
                                         {2000, 5001},  // low in a gap
                                         {1002, 4000},  // high in a gap
                                         {0, 999},
                                         {6000, 9000},
                                         {0, kU128Max},
                                         {1003, 5000}}) {
    // The leading 3 stands for an earlier result, which the search must leave in place.
    std::vector<uint32_t> want = {3};
    for (uint32_t i = 0; i < vals.size(); ++i) {
      if (c.lo <= vals[i] && vals[i] <= c.hi) want.push_back(i);
    }
    std::vector<uint32_t> hits = {3};
    // The row range ends beyond the 160 rows, so the search has to stop at the row count.
    reader->get_row_ids_for_value_range(u128_to_ip(c.lo), u128_to_ip(c.hi),
                                        RowRange{0, 1000}, hits);
    EXPECT_EQ(hits, want) << static_cast<uint64_t>(c.lo) << ".." << static_cast<uint64_t>(c.hi);
  }
  std::vector<uint32_t> hits = {8};
  // Reversed bounds match nothing and leave hits as it was.
  reader->get_row_ids_for_value_range(u128_to_ip(5000), u128_to_ip(1000), RowRange{0, 80}, hits);
  EXPECT_EQ(hits, std::vector<uint32_t>{8});

  CompactCodeColumnValues codes(reader);
  EXPECT_EQ(codes.get_val(0), 1u);
  EXPECT_EQ(codes.get_val(4), 5u);
  EXPECT_EQ(codes.min_value(), 1u);
  EXPECT_EQ(codes.max_value(), 8u);
  hits.clear();
  // No value has code 0, so the low bound moves up to 1, which only row 0 holds among the first
  // eight.
  codes.get_row_ids_for_value_range(0, 1, RowRange{0, 8}, hits);
  EXPECT_EQ(hits, std::vector<uint32_t>{0});
  hits.clear();
  // Codes 4 and 5 are neighbours across the gap, the values 1003 and 5000.
  codes.get_row_ids_for_value_range(4, 5, RowRange{0, 8}, hits);
  EXPECT_EQ(hits, (std::vector<uint32_t>{3, 4}));
}

TEST(CompactSpaceTest, RandomAddressesAgreeWithScan) {
  std::mt19937_64 rng(5);
  std::vector<u128> vals;
  for (int i = 0; i < 2000; ++i) {
    // Up to four clusters lie 2^96 apart, so the gaps between them must be cut to reach 32 bits.
    const u128 base = static_cast<u128>(rng() % 4) << 96;
    vals.push_back(base + rng() % 300);
  }
  auto reader = open_ok(write(vals));
  ASSERT_EQ(reader->num_vals(), vals.size());
  EXPECT_TRUE(reader->min_u128() == *std::min_element(vals.begin(), vals.end()));
  for (uint32_t i = 0; i < vals.size(); ++i) ASSERT_TRUE(reader->get_u128(i) == vals[i]);
  EXPECT_EQ(ip_to_u128(reader->get_val(7)), vals[7]);
  for (int q = 0; q < 50; ++q) {
    // The offset can move a bound to a number that is not stored, inside a cluster or just past
    // it.
    u128 a = vals[rng() % vals.size()] + rng() % 3, b = vals[rng() % vals.size()];
    if (a > b) std::swap(a, b);
    // The row range may be empty or reach past the last row; the scan below caps it at 2000 in the
    // same way.
    const uint32_t s = static_cast<uint32_t>(rng() % 2000), e = s + static_cast<uint32_t>(rng() % 3000);
    std::vector<uint32_t> want;
    for (uint32_t i = s; i < std::min<uint32_t>(e, 2000); ++i) {
      if (a <= vals[i] && vals[i] <= b) want.push_back(i);
    }
    std::vector<uint32_t> hits;
    reader->get_row_ids_for_u128_range(a, b, RowRange{s, e}, hits);
    ASSERT_EQ(hits, want);
  }
}

// First checks the messages for broken headers, then damages complete columns. A damaged column
// may still open, since a changed flag byte, for one, goes unnoticed; what is tested then is that
// reads and searches on it run through, not what they return.
TEST(CompactSpaceTest, DamagedColumnsAreRefused) {
  struct Case {
    const char* name;
    Bytes bytes;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"unknown code", {0x80, 0x02}, "Unknown code `2.`"},
      {"no code", {0x80}, "failed to fill whole buffer"},
      {"count cut", {0x00}, "Reach end of buffer while reading VInt"},
  };
  for (const Case& c : cases) {
    auto r = open(c.bytes);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().to_string(), c.message) << c.name;
  }
  std::mt19937_64 rng(9);
  std::vector<u128> vals;
  for (int i = 0; i < 300; ++i) vals.push_back(static_cast<u128>(rng() % 3) << 70 | (rng() % 50));
  for (const Bytes& good : {write(vals), write({}), write({0, kU128Max})}) {
    std::vector<Bytes> damaged;
    // Takes every proper prefix, from no bytes at all to all but the last.
    for (size_t n = 0; n < good.size(); ++n) damaged.emplace_back(good.begin(), good.begin() + n);
    for (size_t p = 0; p < good.size(); ++p) {
      // The masks flip one low, one middle or the top bit, or the whole byte; flipping the top bit
      // moves the end of a VInt.
      for (uint8_t x : {0x01, 0x10, 0x80, 0xFF}) {
        Bytes b = good;
        b[p] ^= x;
        damaged.push_back(b);
      }
    }
    for (const Bytes& b : damaged) {
      auto r = open(b);
      if (!r.ok()) continue;
      const auto& reader = r.value();
      // A damaged count can be far too large, so the scan is capped.
      const uint32_t n = std::min<uint32_t>(reader->num_vals(), 1000);
      u128 sink = 0;
      for (uint32_t i = 0; i < n; ++i) sink += reader->get_u128(i);
      std::vector<uint32_t> hits;
      reader->get_row_ids_for_u128_range(5, kU128Max / 3, RowRange{0, n}, hits);
      CompactCodeColumnValues codes(reader);
      codes.get_row_ids_for_value_range(0, 3, RowRange{0, n}, hits);
      (void)codes.min_value();
      (void)sink;
    }
  }
}

}  // namespace
}  // namespace quillon
