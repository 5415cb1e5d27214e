/*
 * Checks the value section against exact bytes, against the input after a round trip, and against
 * damaged input. Vectors go through serialize with a candidate list, which limits the codecs the
 * section may use, and load turns the bytes into a reader whose rows are compared with the input.
 * The estimates helper drives the statistics collector and the estimators directly, so the figures
 * behind a codec choice can be checked apart from the bytes written. Random data comes from fixed
 * seeds, so a failing run repeats exactly.
 */
#include "engine/columnar/column_values.h"

#include <gtest/gtest.h>

#include <random>

#include "engine/common/panic.h"
#include "engine/common/testing/test_util.h"
#include "engine/common/vint.h"

namespace quillon {
namespace {

using testing_util::panic_message;
using Bytes = std::vector<uint8_t>;

// The iterable only refers to `vals`, which must stay alive and unchanged through the call because
// the writer walks it twice.
Bytes serialize(const std::vector<uint64_t>& vals, std::span<const ColumnCodecType> codecs) {
  Bytes out;
  auto res = column_values::serialize_u64_based_column_values(iterable_of(vals), codecs, out);
  EXPECT_TRUE(res.ok());
  return out;
}

// An expectation does not stop the test, so a failed load yields null instead of reading a value
// that is not there. The error text is evaluated only when the expectation fails.
std::shared_ptr<const ColumnValues<uint64_t>> load(const Bytes& bytes) {
  auto res = column_values::load_u64_based_column_values(OwnedBytes::from_vec(bytes));
  EXPECT_TRUE(res.ok()) << res.error().to_string();
  return res.ok() ? res.value() : nullptr;
}

// Returns one estimate per codec, in the order of `codecs`. Each estimator must see the whole
// column and then be finalized before it is asked, and the statistics are taken only after the
// last value. The codec byte is not part of the figures.
std::vector<std::optional<uint64_t>> estimates(const std::vector<uint64_t>& vals,
                                               std::span<const ColumnCodecType> codecs) {
  ColumnStatsCollector collector;
  std::vector<std::unique_ptr<ColumnCodecEstimator>> ests;
  for (auto c : codecs) ests.push_back(ColumnCodecEstimator::for_codec(c));
  for (uint64_t v : vals) {
    collector.collect(v);
    for (auto& e : ests) e->collect(v);
  }
  std::vector<std::optional<uint64_t>> out;
  for (auto& e : ests) {
    e->finalize();
    out.push_back(e->estimate(collector.stats()));
  }
  return out;
}

std::vector<uint64_t> iota(uint64_t n, uint64_t start, uint64_t step) {
  std::vector<uint64_t> v;
  for (uint64_t i = 0; i < n; ++i) v.push_back(start + step * i);
  return v;
}

// Pins the bytes for small columns, so a change of layout fails here even if writer and reader
// still agree with each other.
TEST(ColumnValuesTest, ExactSectionsAndEstimates) {
  struct Case {
    const char* name;
    std::vector<uint64_t> values;
    std::span<const ColumnCodecType> codecs;
    std::vector<std::optional<uint64_t>> estimates;
    Bytes bytes;
  };
  // After the codec byte come minimum, gcd, amplitude and row count as VInts, low seven bits
  // first, with 0x80 marking the last byte. For {5, 15, 25} they are 5, 10, (25 - 5) / 10 = 2 and
  // 3; the packed values 0, 1, 2 at two bits each give 0 + (1 << 2) + (2 << 4) = 0x24. For the
  // start offsets the statistics take 6 bytes. Bitpacking adds 600 * 10 / 8 = 750, giving 756; the
  // line adds 5 for slope 2^32, 1 for the intercept and 1 for width 0, giving 13.
  const std::vector<Case> cases = {
      {"empty", {}, kColumnValuesCodecs, {4, 8}, {0x00, 0x80, 0x81, 0x80, 0x80}},
      {"all equal", std::vector<uint64_t>(1000, 7), kColumnValuesCodecs, {5, 15},
       {0x00, 0x87, 0x81, 0x80, 0x68, 0x87}},
      {"gcd 10", {5, 15, 25}, kColumnValuesCodecs, {5, std::nullopt},
       {0x00, 0x85, 0x8A, 0x82, 0x83, 0x24}},
      {"start offsets", iota(600, 0, 1), kStartOffsetCodecs, {756, 13},
       {0x01, 0x80, 0x81, 0x57, 0x84, 0x58, 0x84, 0x00, 0x00, 0x00, 0x00, 0x90, 0x80, 0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto est = estimates(c.values, c.codecs);
    EXPECT_EQ(est[0], c.estimates[0]);
    // An empty expectation means the second estimate is left unchecked, not that the codec must
    // decline.
    if (c.estimates[1]) {
      EXPECT_EQ(est[1], c.estimates[1]);
    }
    const Bytes bytes = serialize(c.values, c.codecs);
    EXPECT_EQ(bytes, c.bytes);
    auto reader = load(bytes);
    ASSERT_NE(reader, nullptr);
    ASSERT_EQ(reader->num_vals(), c.values.size());
    // The two iterators come from separate temporary Iter objects. That works because each
    // iterator holds the column pointer itself and equality compares positions only.
    std::vector<uint64_t> got(reader->iter().begin(), reader->iter().end());
    EXPECT_EQ(got, c.values);
  }
}

// Removing minimum 1000 and gcd 3 turns the values into 0 .. 1999, which each block's line fits
// exactly. Bitpacking needs 7 bytes of statistics and 2000 * 11 / 8 = 2750 of data, hence 2757.
TEST(ColumnValuesTest, BlockwiseWinsThroughGcdReduction) {
  const auto vals = iota(2000, 1000, 3);
  const auto est = estimates(vals, kColumnValuesCodecs);
  EXPECT_EQ(est[0], std::optional<uint64_t>(2757));
  EXPECT_EQ(est[1], std::optional<uint64_t>(0));
  const Bytes bytes = serialize(vals, kColumnValuesCodecs);
  // One codec byte, 7 of statistics, 31 of block table and 4 of table length make 43; with every
  // width 0 there are no residual bytes.
  ASSERT_EQ(bytes.size(), 43u);
  EXPECT_EQ(bytes[0], 2);
  // Table: four entries of slope 2^32 (5 bytes), intercept, width 0.
  Bytes table;
  // Blocks hold 512 rows and the reduced value equals the row number, so each intercept is the
  // first row of its block. The intercepts take 1 + 2 + 2 + 2 bytes, which with four slopes of 5
  // and four width bytes makes 31.
  for (uint64_t intercept : {0, 512, 1024, 1536}) {
    table.insert(table.end(), {0x00, 0x00, 0x00, 0x00, 0x90});
    VInt::serialize_into_vec(intercept, table);
    table.push_back(0);
  }
  ASSERT_EQ(table.size(), 31u);
  EXPECT_EQ(Bytes(bytes.end() - 35, bytes.end() - 4), table);
  EXPECT_EQ(Bytes(bytes.end() - 4, bytes.end()), (Bytes{31, 0, 0, 0}));
  auto reader = load(bytes);
  for (uint32_t i = 0; i < 2000; ++i) ASSERT_EQ(reader->get_val(i), vals[i]);
}

TEST(ColumnValuesTest, BlockwiseEdgeBlocks) {
  // A single candidate forces the codec. With the usual list an empty column would go to
  // bitpacking, whose estimate is 4 against 8.
  const ColumnCodecType only_blockwise[] = {ColumnCodecType::kBlockwiseLinear};
  // No values: no blocks, the table length 0 closes the section.
  EXPECT_EQ(serialize({}, only_blockwise), (Bytes{0x02, 0x80, 0x81, 0x80, 0x80, 0, 0, 0, 0}));

  // 513 values: the lone value of the second block is its own residual.
  std::vector<uint64_t> vals = iota(512, 0, 2);
  // 1000 is even, so the gcd stays 2 and the second block stores 500, which needs nine bits.
  vals.push_back(1000);
  const Bytes bytes = serialize(vals, only_blockwise);
  auto reader = load(bytes);
  for (uint32_t i = 0; i < vals.size(); ++i) ASSERT_EQ(reader->get_val(i), vals[i]);
  // Second entry: slope 0, intercept 0, width num_bits(1000 / 2) = 9;
  // the table is 7 + 3 bytes.
  EXPECT_EQ(Bytes(bytes.end() - 7, bytes.end()), (Bytes{0x80, 0x80, 9, 10, 0, 0, 0}));
}

// Linear declines columns of fewer than 512 values. With it as the sole candidate there is nothing
// to fall back on, and the output must remain untouched because the choice comes before the first
// write.
TEST(ColumnValuesTest, LinearNeedsAFullBlock) {
  EXPECT_EQ(estimates(iota(511, 0, 1), kStartOffsetCodecs)[1], std::nullopt);
  EXPECT_NE(estimates(iota(512, 0, 1), kStartOffsetCodecs)[1], std::nullopt);
  const ColumnCodecType only_linear[] = {ColumnCodecType::kLinear};
  Bytes out;
  auto vals = iota(3, 0, 1);
  auto res = column_values::serialize_u64_based_column_values(iterable_of(vals), only_linear, out);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().to_string(), "No available applicable codec.");
  EXPECT_TRUE(out.empty());
}

// The gcd is taken over distances from the first value, not from the minimum: 10, 4, 7 gives
// distances 6 and 3, so gcd 3, while 10, 20, 40 gives 10 and 30, so gcd 10.
TEST(ColumnValuesTest, StatisticsAndWidths) {
  ColumnStatsCollector c;
  for (uint64_t v : {10, 4, 7}) c.collect(v);
  EXPECT_EQ(c.stats(), (ColumnStats{4, 10, 3, 3}));
  ColumnStatsCollector d;
  for (uint64_t v : {10, 20, 40}) d.collect(v);
  EXPECT_EQ(d.stats().gcd, 10u);

  // An amplitude of 2^56 - 1 is packed at 56 bits. One more needs 57 bits, and the width goes
  // straight to 64, so four rows take 32 bytes instead of 28.
  const uint64_t top56 = (uint64_t{1} << 56) - 1;
  for (auto [amp, width] : {std::pair<uint64_t, uint64_t>{top56, 56}, {top56 + 1, 64}}) {
    // The value 1 next to 0 holds the gcd at 1, so the amplitude is stored undivided and the width
    // under test is reached.
    const std::vector<uint64_t> vals = {0, amp, 1, amp - 1};
    const Bytes bytes = serialize(vals, kColumnValuesCodecs);
    ASSERT_EQ(bytes[0], 0);
    ColumnStats stats{0, amp, 1, 4};
    EXPECT_EQ(bytes.size(), 1 + stats.num_bytes() + 4 * width / 8);
    auto reader = load(bytes);
    for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(reader->get_val(i), vals[i]);
  }
}

// With minimum 100 and gcd 10 the packed values are 0, 1, 2, 3, 5, so bounds must round inward.
// 101..129 becomes 1..2 and matches rows 1 and 2; 101..109 would start at 1 and end at 0, so it
// matches nothing. Reversed bounds and a range wholly below the minimum must also give no hits,
// and bounds beyond the column must not wrap.
TEST(ColumnValuesTest, BitpackedRangesInPackedUnits) {
  const std::vector<uint64_t> vals = {100, 110, 120, 130, 150};
  auto reader = load(serialize(vals, kColumnValuesCodecs));
  struct Case {
    uint64_t lo, hi;
    std::vector<uint32_t> rows;
  };
  for (const Case& c : std::vector<Case>{{101, 129, {1, 2}},
                                         {130, 120, {}},
                                         {50, 99, {}},
                                         {101, 109, {}},
                                         {0, UINT64_MAX, {0, 1, 2, 3, 4}}}) {
    // Hits are appended to what the caller already holds.
    std::vector<uint32_t> hits = {77};
    reader->get_row_ids_for_value_range(c.lo, c.hi, RowRange{0, 5}, hits);
    std::vector<uint32_t> want = {77};
    want.insert(want.end(), c.rows.begin(), c.rows.end());
    EXPECT_EQ(hits, want) << c.lo << ".." << c.hi;
  }
}

TEST(ColumnValuesTest, RandomRoundTripsAndRangesPerCodec) {
  std::mt19937_64 rng(42);
  struct Shape {
    const char* name;
    std::span<const ColumnCodecType> codecs;
    uint8_t want_codec;
    std::function<uint64_t(uint32_t)> gen;
  };
  // Each shape is built so that the wanted codec wins. The falling line needs a negative slope,
  // which Line holds modulo 2^64. The blockwise shape jumps by 1000000 every 512 rows, so one line
  // fits badly while a line per block leaves small residuals.
  const std::vector<Shape> shapes = {
      {"bitpacked", kColumnValuesCodecs, 0, [&](uint32_t) { return 1000 + 7 * (rng() % 5000); }},
      {"bitpacked wide", kColumnValuesCodecs, 0, [&](uint32_t) { return rng(); }},
      {"linear", kStartOffsetCodecs, 1, [&](uint32_t i) { return uint64_t{5} * i + rng() % 4; }},
      {"linear falling", kStartOffsetCodecs, 1,
       [&](uint32_t i) { return (uint64_t{1} << 40) - 3 * uint64_t{i} + rng() % 2; }},
      {"blockwise", kColumnValuesCodecs, 2,
       [&](uint32_t i) { return (i / 512) * 1000000 + uint64_t{13} * i + rng() % 3; }},
  };
  for (const Shape& s : shapes) {
    SCOPED_TRACE(s.name);
    std::vector<uint64_t> vals;
    // The generators share `rng` with the queries below, so adding or reordering draws changes the
    // data of every later shape.
    for (uint32_t i = 0; i < 3000; ++i) vals.push_back(s.gen(i));
    const Bytes bytes = serialize(vals, s.codecs);
    EXPECT_EQ(bytes[0], s.want_codec);
    auto reader = load(bytes);
    ASSERT_EQ(reader->num_vals(), vals.size());
    EXPECT_EQ(reader->min_value(), *std::min_element(vals.begin(), vals.end()));
    EXPECT_EQ(reader->max_value(), *std::max_element(vals.begin(), vals.end()));
    // Out of order on purpose, with the last row, a block's first row (512) and a block's last row
    // (1023). Six indexes also make the default get_vals run one step of four and a tail of two.
    std::vector<uint32_t> idx = {5, 2999, 0, 512, 1023, 7};
    std::vector<uint64_t> got(idx.size());
    reader->get_vals(idx, got);
    for (size_t p = 0; p < idx.size(); ++p) EXPECT_EQ(got[p], vals[idx[p]]);
    std::vector<uint64_t> range(100);
    // Rows 500 .. 599 cross the block boundary at 512.
    reader->get_range(500, range);
    EXPECT_TRUE(std::equal(range.begin(), range.end(), vals.begin() + 500));
    for (int q = 0; q < 20; ++q) {
      // Bounds are drawn from the column itself, so both ends fall on stored values and an
      // exclusive comparison at either end would lose rows.
      uint64_t a = vals[rng() % vals.size()], b = vals[rng() % vals.size()];
      if (a > b) std::swap(a, b);
      const uint32_t start = static_cast<uint32_t>(rng() % 3000);
      // End past num_vals: never reported.
      const uint32_t end = start + static_cast<uint32_t>(rng() % 4000);
      // The leading 9 stands for a hit the caller already had, which must survive in front of the
      // new ones.
      std::vector<uint32_t> want = {9};
      for (uint32_t r = start; r < std::min<uint32_t>(end, 3000); ++r) {
        if (a <= vals[r] && vals[r] <= b) want.push_back(r);
      }
      std::vector<uint32_t> hits = {9};
      reader->get_row_ids_for_value_range(a, b, RowRange{start, end}, hits);
      ASSERT_EQ(hits, want);
    }
  }
}

TEST(ColumnValuesTest, DamagedSectionsAreRefused) {
  struct Case {
    const char* name;
    Bytes bytes;
    const char* message;
  };
  // The gcd is the second statistic, so the 0x80 after the minimum makes it 0. In the last case
  // the statistics are complete and slope and intercept are both 0, but the bytes end where the
  // width byte should follow.
  const std::vector<Case> cases = {
      {"no codec", {}, "Failed to read codec type"},
      {"codec 3", {0x03, 0x80, 0x81, 0x80, 0x80}, "Failed to read codec type"},
      {"gcd 0", {0x00, 0x80, 0x80, 0x80, 0x80}, "GCD of 0 is forbidden"},
      {"stats cut", {0x00, 0x80, 0x81}, "Reach end of buffer while reading VInt"},
      {"linear width missing", {0x01, 0x80, 0x81, 0x80, 0x80, 0x80, 0x80},
       "failed to fill whole buffer"},
  };
  for (const Case& c : cases) {
    auto res = column_values::load_u64_based_column_values(OwnedBytes::from_vec(c.bytes));
    ASSERT_FALSE(res.ok()) << c.name;
    EXPECT_EQ(res.error().to_string(), c.message) << c.name;
  }
  // Every prefix and every single-byte change of valid sections either loads
  // into a reader whose rows all read within its bytes (checked by the
  // sanitizers) or fails.
  std::mt19937_64 rng(7);
  std::vector<uint64_t> wide;
  for (int i = 0; i < 700; ++i) wide.push_back(rng() % 100000);
  for (const Bytes& good : {serialize(wide, kColumnValuesCodecs),
                            serialize(iota(1200, 3, 3), kColumnValuesCodecs),
                            serialize(iota(600, 0, 1), kStartOffsetCodecs)}) {
    std::vector<Bytes> damaged;
    // Lengths run from empty to one byte short; the undamaged section is not among them.
    for (size_t n = 0; n < good.size(); ++n) damaged.emplace_back(good.begin(), good.begin() + n);
    for (size_t p = 0; p < good.size(); ++p) {
      // 0x01 and 0x40 change a VInt's payload but keep its length. 0xFF also flips the stop bit,
      // so a number ends early or runs into the bytes after it.
      for (uint8_t x : {0x01, 0x40, 0xFF}) {
        Bytes b = good;
        b[p] ^= x;
        damaged.push_back(b);
      }
    }
    for (const Bytes& b : damaged) {
      auto res = column_values::load_u64_based_column_values(OwnedBytes::from_vec(b));
      if (!res.ok()) continue;
      const auto& reader = res.value();
      // Damage can alter the row count, and a section of width 0 has no data length to contradict
      // a huge one, so the cap keeps the loop and the hits bounded.
      const uint32_t n = std::min<uint32_t>(reader->num_vals(), 5000);
      uint64_t sink = 0;
      for (uint32_t i = 0; i < n; ++i) sink += reader->get_val(i);
      std::vector<uint32_t> hits;
      reader->get_row_ids_for_value_range(0, UINT64_MAX / 2, RowRange{0, n}, hits);
      (void)sink;
    }
  }
}

// Reading a row panics, but bulk reads of zero rows are allowed. With one index and no output the
// length check must fire before the row is read, which is why its message is expected and not the
// one from get_val.
TEST(ColumnValuesTest, EmptyColumnValues) {
  EmptyColumnValues empty;
  EXPECT_EQ(empty.num_vals(), 0u);
  EXPECT_EQ(empty.min_value(), 0u);
  EXPECT_EQ(empty.max_value(), 0u);
  EXPECT_EQ(empty.iter().begin(), empty.iter().end());
  EXPECT_EQ(panic_message([&] { (void)empty.get_val(3); }),
            "Internal Error: Called get_val of empty column.");
  std::vector<uint64_t> none;
  empty.get_vals({}, none);
  empty.get_range(0, none);
  std::vector<uint32_t> idx = {1};
  EXPECT_EQ(panic_message([&] { empty.get_vals(idx, none); }),
            "assertion failed: indexes.len() == output.len()");
  std::vector<uint32_t> hits = {4};
  empty.get_row_ids_for_value_range(0, 10, RowRange{0, 10}, hits);
  EXPECT_EQ(hits, std::vector<uint32_t>{4});
}

}  // namespace
}  // namespace quillon
