/*
 * Feeds column writers short sequences of rows and values and compares cardinality, stored type
 * and exact log bytes with expected results. The first two tests use a writer on the stack. The
 * later ones go through a small map from name to column, where recording copies the column out,
 * changes it and stores it back while the log bytes go to a second arena. A log can therefore only
 * be read together with that arena.
 */
#include "engine/columnar/column_writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/common/testing/test_util.h"
#include "engine/stacker/shared_arena_hashmap.h"

namespace quillon {
namespace {

using testing_util::as_bytes;

// The largest i64, and also the first u64 that keeps a column from being stored as I64, as the
// stored type cases below pin down.
constexpr uint64_t kI64Max = 9223372036854775807ull;

TEST(ColumnWriterTest, CardinalityFollowsRowOrder) {
  struct Case {
    std::string name;
    std::vector<uint32_t> rows;  // one value per entry
    // The cardinality right after the last value, when the writer does not yet know how many rows
    // the segment has; rows missing at the end only show in the final one.
    ColumnCardinality recorded;
    uint32_t num_rows;
    ColumnCardinality final_cardinality;
  };
  // In "first value late" row 3 arrives while row 0 is expected, so the column turns optional at
  // once. In "gap then repeat" row 1 makes it optional and the second 1 multivalued, and the rows
  // missing up to 9 no longer matter.
  const std::vector<Case> cases = {
      {"one per row", {0, 1, 2}, ColumnCardinality::kFull, 3, ColumnCardinality::kFull},
      {"missing tail rows", {0, 1, 2}, ColumnCardinality::kFull, 5, ColumnCardinality::kOptional},
      {"first value late", {3}, ColumnCardinality::kOptional, 4, ColumnCardinality::kOptional},
      {"gap", {0, 2}, ColumnCardinality::kOptional, 3, ColumnCardinality::kOptional},
      {"two in a row", {0, 0, 1, 2}, ColumnCardinality::kMultivalued, 3, ColumnCardinality::kMultivalued},
      {"gap then repeat", {1, 1, 2}, ColumnCardinality::kMultivalued, 9, ColumnCardinality::kMultivalued},
      {"repeat then singles", {0, 0, 1, 2, 5}, ColumnCardinality::kMultivalued, 6,
       ColumnCardinality::kMultivalued},
      {"nothing", {}, ColumnCardinality::kFull, 2, ColumnCardinality::kOptional},
      {"nothing in no rows", {}, ColumnCardinality::kFull, 0, ColumnCardinality::kFull},
  };
  for (const auto& c : cases) {
    MemoryArena arena;
    ColumnWriter writer;
    for (uint32_t row : c.rows) writer.record(row, encode_bool_value(true), arena);
    EXPECT_EQ(writer.cardinality, c.recorded) << c.name;
    EXPECT_EQ(writer.final_cardinality(c.num_rows), c.final_cardinality) << c.name;
  }
}

TEST(ColumnWriterTest, LogHoldsExactBytesAndOneRowStartPerRow) {
  MemoryArena arena;
  NumericalColumnWriter writer;
  ASSERT_TRUE(writer.record(0, NumericalValue::i64(0), arena).ok());
  ASSERT_TRUE(writer.record(0, NumericalValue::i64(-1), arena).ok());
  ASSERT_TRUE(writer.record(300, NumericalValue::u64(300), arena).ok());
  std::vector<uint8_t> log;
  writer.column_writer.operations(arena, log);
  // The low digit of each leading byte equals the number of bytes that follow it, so row 0 takes a
  // single byte. Row 300 is little endian: 0x2C is 44, plus 1 times 256.
  const std::vector<uint8_t> expected = {0x00, 0x41, 0x00,        // row 0, I64 0
                                         0x42, 0x00, 0x01,        // I64 -1
                                         0x02, 0x2C, 0x01,        // row 300
                                         0x43, 0x01, 0x2C, 0x01}; // U64 300
  EXPECT_EQ(log, expected);
  std::vector<NumericalColumnOperation> ops;
  decode_numerical_operations(log, ops);
  // Two row starts and three values: the second value of row 0 adds no start of its own.
  ASSERT_EQ(ops.size(), 5u);
  EXPECT_EQ(ops[3].row, 300u);
  EXPECT_EQ(ops[4].value.to_string(), "U64(300)");
}

// Columns live as values of the name map, the way the columnar writer keeps
// them, with their logs in a second, shared arena.
class NumericalColumns {
 public:
  Result<void> record(uint32_t doc, std::string_view name, NumericalValue value) {
    Result<void> result;
    map_.mutate_or_create<NumericalColumnWriter>(
        as_bytes(name), [&](std::optional<NumericalColumnWriter> current) {
          // The column is worked on as a copy, and a name seen for the first time starts from an
          // empty one. The copy is stored back after a refusal too, which is harmless because a
          // refused value changes nothing.
          NumericalColumnWriter writer = current.value_or(NumericalColumnWriter{});
          result = writer.record(doc, value, arena_);
          return writer;
        });
    return result;
  }
  // Ignores the column already stored under the name, so it has to run before the first value is
  // recorded; later it would replace the column and lose its log.
  void force(std::string_view name, NumericalType type) {
    map_.mutate_or_create<NumericalColumnWriter>(as_bytes(name), [&](std::optional<NumericalColumnWriter>) {
      NumericalColumnWriter writer;
      writer.compatible_numerical_types = CompatibleNumericalTypes::static_type(type);
      return writer;
    });
  }
  // Reads through the same call that writes, storing back what it found. An unknown name fails the
  // expectation and leaves an empty column behind, but the test goes on.
  NumericalColumnWriter get(std::string_view name) {
    std::optional<NumericalColumnWriter> found;
    map_.mutate_or_create<NumericalColumnWriter>(as_bytes(name), [&](std::optional<NumericalColumnWriter> current) {
      found = current;
      return current.value_or(NumericalColumnWriter{});
    });
    EXPECT_TRUE(found.has_value()) << name;
    return found.value_or(NumericalColumnWriter{});
  }
  const MemoryArena& arena() const { return arena_; }

 private:
  SharedArenaHashMap map_;
  MemoryArena arena_;
};

TEST(NumericalColumnWriterTest, StoredTypeFollowsTheValues) {
  struct Case {
    std::string name;
    std::vector<NumericalValue> values;
    NumericalType stored;
  };
  // The value -1 rules out U64 and 2^63-1 rules out I64, so together they leave F64. The values 5
  // and 7 fit both integer types, and I64 is then preferred.
  const std::vector<Case> cases = {
      {"u64 up to 2^63-2", {NumericalValue::u64(1), NumericalValue::u64(kI64Max - 1)}, NumericalType::kI64},
      {"u64 2^63-1", {NumericalValue::u64(1), NumericalValue::u64(kI64Max)}, NumericalType::kU64},
      {"i64 -1 and u64 2^63-1", {NumericalValue::i64(-1), NumericalValue::u64(kI64Max)}, NumericalType::kF64},
      {"i64 5 and u64 7", {NumericalValue::i64(5), NumericalValue::u64(7)}, NumericalType::kI64},
      {"one f64", {NumericalValue::i64(5), NumericalValue::f64(2.0), NumericalValue::u64(7)}, NumericalType::kF64},
  };
  for (const auto& c : cases) {
    NumericalColumns columns;
    uint32_t doc = 0;
    for (const auto& v : c.values) ASSERT_TRUE(columns.record(doc++, c.name, v).ok()) << c.name;
    EXPECT_EQ(columns.get(c.name).compatible_numerical_types.to_numerical_type(), c.stored) << c.name;
  }
}

TEST(NumericalColumnWriterTest, ColumnsAreKeptApartByName) {
  NumericalColumns columns;
  ASSERT_TRUE(columns.record(0, "a", NumericalValue::i64(-4)).ok());
  ASSERT_TRUE(columns.record(0, "b", NumericalValue::f64(0.5)).ok());
  ASSERT_TRUE(columns.record(1, "a", NumericalValue::i64(8)).ok());
  ASSERT_TRUE(columns.record(1, "a", NumericalValue::i64(9)).ok());
  // Names agreeing in their first 65,535 bytes are one column.
  const std::string long_a = std::string(65535, 'x') + "a";
  const std::string long_b = std::string(65535, 'x') + "b";
  ASSERT_TRUE(columns.record(0, long_a, NumericalValue::u64(1)).ok());
  // Both long names record one value in row 0, so the multivalued cardinality checked at the end
  // can only come from the two sharing a column.
  ASSERT_TRUE(columns.record(0, long_b, NumericalValue::u64(2)).ok());

  const NumericalColumnWriter a = columns.get("a");
  EXPECT_EQ(a.column_writer.cardinality, ColumnCardinality::kMultivalued);
  std::vector<NumericalColumnOperation> ops;
  std::vector<uint8_t> log;
  a.column_writer.operations(columns.arena(), log);
  decode_numerical_operations(log, ops);
  // Column "a" logs row 0, -4, row 1, 8 and 9, without anything from "b", although all columns
  // append to one arena.
  ASSERT_EQ(ops.size(), 5u);
  EXPECT_EQ(ops[1].value.to_string(), "I64(-4)");
  EXPECT_EQ(ops[2].row, 1u);
  EXPECT_EQ(ops[4].value.to_string(), "I64(9)");

  const NumericalColumnWriter b = columns.get("b");
  EXPECT_EQ(b.column_writer.cardinality, ColumnCardinality::kFull);
  EXPECT_EQ(b.compatible_numerical_types.to_numerical_type(), NumericalType::kF64);

  const NumericalColumnWriter shared = columns.get(long_a);
  EXPECT_EQ(shared.column_writer.cardinality, ColumnCardinality::kMultivalued);
}

TEST(NumericalColumnWriterTest, ForcedColumnRefusesOtherTypesAndStaysUnchanged) {
  NumericalColumns columns;
  columns.force("f", NumericalType::kU64);
  ASSERT_TRUE(columns.record(0, "f", NumericalValue::u64(3)).ok());
  // Row 1 would be a new row, so a check made after logging would leave a row start behind.
  const Result<void> refused = columns.record(1, "f", NumericalValue::i64(5));
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().to_string().find(
                "Input type forbidden. This column has been forced to type U64, received I64(5)"),
            std::string::npos)
      << refused.error().to_string();
  const NumericalColumnWriter f = columns.get("f");
  // Even values that all fit I64 leave a forced U64 column U64.
  EXPECT_EQ(f.compatible_numerical_types.to_numerical_type(), NumericalType::kU64);
  // The refused value left no trace in the log.
  EXPECT_EQ(f.column_writer.last_row, std::optional<uint32_t>(0));
  std::vector<uint8_t> log;
  f.column_writer.operations(columns.arena(), log);
  // One row start and the value 3 is all there is; nothing for row 1 was appended.
  EXPECT_EQ(log, (std::vector<uint8_t>{0x00, 0x42, 0x01, 0x03}));
}

}  // namespace
}  // namespace quillon
