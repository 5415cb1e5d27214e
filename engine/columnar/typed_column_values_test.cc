/*
 * Checks that typed values mapped to u64 codes keep their order, so a range search on the codes
 * finds the rows a typed search should. Columns are mapped, serialised, loaded back and wrapped in
 * their type again before a test queries them. Later tests put views on such columns: one hands
 * out the raw codes, the other presents the values as a different numeric type and translates
 * range bounds the opposite way.
 */
#include "engine/columnar/typed_column_values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quillon {
namespace {

// Goes through the serialised bytes instead of keeping the vector, so the tests that use it cover
// the codecs and the loader as well as the type mapping.
template <class T>
std::shared_ptr<const ColumnValues<T>> column_of(const std::vector<T>& vals) {
  std::vector<uint64_t> raw;
  for (T v : vals) raw.push_back(to_u64(v));
  std::vector<uint8_t> bytes;
  EXPECT_TRUE(column_values::serialize_u64_based_column_values(iterable_of(raw),
                                                               kColumnValuesCodecs, bytes)
                  .ok());
  auto loaded = column_values::load_u64_based_column_values(OwnedBytes::from_vec(bytes));
  EXPECT_TRUE(loaded.ok());
  return std::make_shared<MappedColumnValues<T>>(loaded.value());
}

// Both ends are inclusive and the whole column is scanned: over {10, 20, 30}, the range 0 to 10
// gives row 0.
template <class T>
std::vector<uint32_t> search(const ColumnValues<T>& col, T lo, T hi) {
  std::vector<uint32_t> hits;
  col.get_row_ids_for_value_range(lo, hi, RowRange{0, col.num_vals()}, hits);
  return hits;
}

TEST(TypedColumnValuesTest, MappingsKeepOrderAndRoundTrip) {
  // Signed integers are shifted by 2^63, which puts the negative half below the other: INT64_MIN
  // becomes 0, and -1 lands just under 0.
  EXPECT_EQ(to_u64<int64_t>(INT64_MIN), 0u);
  EXPECT_EQ(to_u64<int64_t>(-1), 0x7FFFFFFFFFFFFFFFu);
  EXPECT_EQ(to_u64<int64_t>(0), 0x8000000000000000u);
  EXPECT_EQ(to_u64<int64_t>(INT64_MAX), UINT64_MAX);
  // Negative doubles have all their bits inverted, the others only gain the top bit. The two zeros
  // thus get neighbouring but different codes.
  EXPECT_EQ(to_u64(-0.0), 0x7FFFFFFFFFFFFFFFu);
  EXPECT_EQ(to_u64(0.0), 0x8000000000000000u);
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<double> ordered = {-inf, -1e300, -1.0, -1e-300, -0.0, 0.0, 1e-300, 2.5, inf};
  for (size_t i = 0; i < ordered.size(); ++i) {
    // Compares bits because == holds -0.0 and 0.0 equal and would miss a lost sign.
    EXPECT_EQ(std::bit_cast<uint64_t>(from_u64<double>(to_u64(ordered[i]))),
              std::bit_cast<uint64_t>(ordered[i]));
    if (i > 0) {
      EXPECT_LT(to_u64(ordered[i - 1]), to_u64(ordered[i])) << i;
    }
  }
  // A NaN has a code outside the infinities, on the side its sign bit picks, so it has a fixed
  // place in the order.
  EXPECT_GT(to_u64(std::numeric_limits<double>::quiet_NaN()), to_u64(inf));
  EXPECT_LT(to_u64(-std::numeric_limits<double>::quiet_NaN()), to_u64(-inf));
  const DateTime d = DateTime::from_timestamp_nanos(-42);
  EXPECT_EQ(from_u64<DateTime>(to_u64(d)), d);
  // Codes wider than the type are cut to its low 32 bits, here leaving 5.
  EXPECT_EQ(from_u64<uint32_t>(0x1'0000'0005u), 5u);
  EXPECT_TRUE(from_u64<bool>(7));
}

TEST(TypedColumnValuesTest, TypedRanges) {
  auto ints = column_of<int64_t>({-5, 0, 7});
  EXPECT_EQ(search<int64_t>(*ints, -1, 1), std::vector<uint32_t>{1});
  EXPECT_EQ(ints->min_value(), -5);
  EXPECT_EQ(ints->max_value(), 7);

  const double inf = std::numeric_limits<double>::infinity();
  auto floats = column_of<double>({-0.0, 0.0, 1.0, std::numeric_limits<double>::quiet_NaN(), -3.0});
  // Row 0 is left out: -0.0 has the code just below the lower bound 0.0. The next search starts at
  // -0.0 and finds both zeros.
  EXPECT_EQ(search(*floats, 0.0, 1.0), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(search(*floats, -0.0, 0.0), (std::vector<uint32_t>{0, 1}));
  // Even the widest range of numbers leaves out row 3, as the NaN sorts above infinity.
  EXPECT_EQ(search(*floats, -inf, inf), (std::vector<uint32_t>{0, 1, 2, 4}));

  auto bools = column_of<bool>({true, false, true});
  EXPECT_EQ(search(*bools, false, true), (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_EQ(search(*bools, true, true), (std::vector<uint32_t>{0, 2}));
  // A lower bound above the upper one matches nothing.
  EXPECT_EQ(search(*bools, true, false), std::vector<uint32_t>{});

  auto tens = column_of<uint64_t>({10, 20, 30});
  struct Case {
    uint64_t lo, hi;
    std::vector<uint32_t> rows;
  };
  // The bounds need not be stored values: 15 to 30 starts in a gap and finds 20 and 30, in rows 1
  // and 2.
  for (const Case& c : std::vector<Case>{
           {0, 9, {}}, {0, 10, {0}}, {11, 19, {}}, {15, 30, {1, 2}}, {31, 100, {}}, {30, 10, {}}}) {
    EXPECT_EQ(search<uint64_t>(*tens, c.lo, c.hi), c.rows) << c.lo << ".." << c.hi;
  }
}

// With no rows, the minimum and maximum are code 0 mapped back to the type: INT64_MIN, false, or
// for doubles the all-ones pattern. That pattern is a NaN, which equals nothing, so its bits are
// compared.
TEST(TypedColumnValuesTest, EmptyColumnReportsMappedZero) {
  auto ints = column_of<int64_t>({});
  EXPECT_EQ(ints->num_vals(), 0u);
  EXPECT_EQ(ints->min_value(), INT64_MIN);
  EXPECT_EQ(ints->iter().begin(), ints->iter().end());
  auto floats = column_of<double>({});
  EXPECT_EQ(std::bit_cast<uint64_t>(floats->max_value()), UINT64_MAX);
  EXPECT_FALSE(column_of<bool>({})->min_value());
}

TEST(TypedColumnValuesTest, ViewsAndCoercions) {
  auto ints = column_of<int64_t>({-5, 0, 7, INT64_MAX});
  U64View<int64_t> u64s(ints);
  EXPECT_EQ(u64s.get_val(0), to_u64<int64_t>(-5));
  EXPECT_EQ(u64s.max_value(), UINT64_MAX);
  std::vector<uint32_t> hits;
  // The bounds are codes too, so the caller maps them before the call.
  u64s.get_row_ids_for_value_range(to_u64<int64_t>(-5), to_u64<int64_t>(0), RowRange{0, 4}, hits);
  EXPECT_EQ(hits, (std::vector<uint32_t>{0, 1}));

  CoercedColumnValues<int64_t, double> as_f64(ints);
  EXPECT_EQ(as_f64.get_val(0), -5.0);
  // INT64_MAX is 2^63 - 1, which a double cannot hold, so it rounds to 2^63.
  EXPECT_EQ(as_f64.max_value(), 9223372036854775808.0);
  struct Case {
    double lo, hi;
    std::vector<uint32_t> rows;
  };
  // Bounds beyond the int64 range still reach every row, including INT64_MAX. A NaN lower bound
  // acts like 0 here: rows 1 and 2 match, -5 does not.
  for (const Case& c : std::vector<Case>{{-5.9, 0.5, {0, 1}},
                                         {-1e300, 1e300, {0, 1, 2, 3}},
                                         {std::nan(""), 7.0, {1, 2}}}) {
    hits.clear();
    as_f64.get_row_ids_for_value_range(c.lo, c.hi, RowRange{0, 4}, hits);
    EXPECT_EQ(hits, c.rows) << c.lo << ".." << c.hi;
  }

  // 2^53 + 1 is the first whole number a double cannot hold; it reads back as 2^53.
  const uint64_t big = (uint64_t{1} << 53) + 1;
  auto u64 = column_of<uint64_t>({big, 3});
  CoercedColumnValues<uint64_t, double> u_as_f64(u64);
  EXPECT_EQ(u_as_f64.get_val(0), 9007199254740992.0);
  hits.clear();
  u_as_f64.get_row_ids_for_value_range(-10.0, 1e30, RowRange{0, 2}, hits);
  EXPECT_EQ(hits, (std::vector<uint32_t>{0, 1}));

  CoercedColumnValues<uint64_t, int64_t> u_as_i64(u64);
  EXPECT_EQ(u_as_i64.get_val(1), 3);
  CoercedColumnValues<int64_t, uint64_t> i_as_u64(column_of<int64_t>({4, 9}));
  EXPECT_EQ(i_as_u64.get_val(1), 9u);
  hits.clear();
  i_as_u64.get_row_ids_for_value_range(5, 9, RowRange{0, 2}, hits);
  EXPECT_EQ(hits, std::vector<uint32_t>{1});
}

TEST(TypedColumnValuesTest, U64ViewsForMerging) {
  EXPECT_EQ(to_u64(1.0), 0xBFF0000000000000u);
  EXPECT_EQ(to_u64(-1.0), 0x400FFFFFFFFFFFFFu);
  U64View<bool> bools(column_of<bool>({true, false, true}));
  struct Case {
    uint64_t lo, hi;
    std::vector<uint32_t> rows;
  };
  // The codes of a bool are 0 and 1, and an upper bound of 5 still finds the true rows.
  for (const Case& c : std::vector<Case>{{0, 0, {1}}, {0, 1, {0, 1, 2}}, {1, 5, {0, 2}}}) {
    std::vector<uint32_t> hits;
    bools.get_row_ids_for_value_range(c.lo, c.hi, RowRange{0, 3}, hits);
    EXPECT_EQ(hits, c.rows) << c.lo << ".." << c.hi;
  }
  U64View<int64_t> ints(column_of<int64_t>({7, -5}));
  EXPECT_EQ(ints.min_value(), to_u64<int64_t>(-5));
  // Output p takes the value at indexes[p].
  std::vector<uint32_t> idx = {1, 0, 1, 1, 0};
  // The output is sized before the call, one slot per index. Indexes may repeat and go backwards.
  std::vector<uint64_t> out(5);
  ints.get_vals(idx, out);
  EXPECT_EQ(out, (std::vector<uint64_t>{to_u64<int64_t>(-5), to_u64<int64_t>(7), to_u64<int64_t>(-5),
                                        to_u64<int64_t>(-5), to_u64<int64_t>(7)}));
  std::vector<std::optional<uint64_t>> opt(2);
  ints.get_vals_opt(std::vector<uint32_t>{0, 1}, opt);
  EXPECT_EQ(opt[1], std::optional<uint64_t>(to_u64<int64_t>(-5)));
  std::vector<uint64_t> none;
  ints.get_vals({}, none);
}

}  // namespace
}  // namespace quillon
