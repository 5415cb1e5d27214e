/*
 * Tests how the stored type of a column is chosen. The first test feeds lists of values to an open
 * column and checks the type that results; the second fixes the type and checks that another one
 * is refused with a readable message.
 */
#include "engine/columnar/numerical_value.h"

#include <gtest/gtest.h>

#include <vector>

namespace quillon {
namespace {

TEST(NumericalValueTest, StoredTypeFollowsTheValues) {
  using V = NumericalValue;
  struct Case {
    const char* name;
    std::vector<NumericalValue> values;
    NumericalType want;
  };
  // The largest I64 value marks the boundary: one less still counts as I64, while the value itself
  // moves the column to U64, or to F64 if a negative value is present.
  const uint64_t i64_max = static_cast<uint64_t>(INT64_MAX);
  const std::vector<Case> cases = {
      {"u64 below 2^63 - 1", {V::u64(3), V::u64(i64_max - 1)}, NumericalType::kI64},
      {"u64 of 2^63 - 1", {V::u64(3), V::u64(i64_max)}, NumericalType::kU64},
      {"negative and 2^63 - 1", {V::i64(-1), V::u64(i64_max)}, NumericalType::kF64},
      {"i64 and u64 small", {V::i64(5), V::u64(7)}, NumericalType::kI64},
      {"one f64", {V::i64(5), V::f64(0.5), V::u64(7)}, NumericalType::kF64},
      {"none", {}, NumericalType::kI64},
  };
  for (const Case& c : cases) {
    CompatibleNumericalTypes t = CompatibleNumericalTypes::dynamic();
    for (const auto& v : c.values) ASSERT_TRUE(t.accept_value(v).ok());
    EXPECT_EQ(t.to_numerical_type(), c.want) << c.name;
  }
}

TEST(NumericalValueTest, FixedTypeRefusesOtherTypes) {
  CompatibleNumericalTypes t = CompatibleNumericalTypes::static_type(NumericalType::kU64);
  ASSERT_TRUE(t.accept_value(NumericalValue::u64(5)).ok());
  EXPECT_EQ(t.to_numerical_type(), NumericalType::kU64);
  // The number 5 would fit in U64, but the check compares the value's type and not its range, so
  // it is refused.
  auto res = t.accept_value(NumericalValue::i64(5));
  ASSERT_FALSE(res.ok());
  EXPECT_NE(res.error().to_string().find(
                "Input type forbidden. This column has been forced to type U64, received I64(5)"),
            std::string::npos)
      << res.error().to_string();
  EXPECT_EQ(NumericalValue::f64(1.5).to_string(), "F64(1.5)");
  EXPECT_EQ(NumericalValue::i64(-3).to_string(), "I64(-3)");
}

}  // namespace
}  // namespace quillon
