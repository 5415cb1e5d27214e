/*
 * Checks the columnar writer by taking apart the bytes it produces. A test records values, passes
 * the writer through the local serialize() into a byte vector, and parse() reads that vector from
 * its end: footer, then key table, then one byte range per column. The range goes to
 * parse_u64_column() or parse_dictionary_column(), which again work back from trailing lengths to
 * reach the column index and the values. Expected numbers are in the stored u64 form, not the
 * recorded one, so the cases pin down both the file layout and the value mapping. Each writer is
 * local to its test or case and is serialized at most once, because serializing spends it.
 */
#include "engine/columnar/columnar_writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/columnar/column_values.h"
#include "engine/columnar/compact_space.h"
#include "engine/common/panic.h"
#include "engine/common/testing/test_util.h"
#include "engine/ownedbytes/owned_bytes.h"
#include "engine/sstable/sstable_dictionary.h"

namespace quillon {
namespace {

using Bytes = std::vector<uint8_t>;
using testing_util::panic_message;

// Offset between a signed value and its stored form: i64 and datetime values are stored as value +
// 2^63, so -1 becomes 2^63-1 and 0 becomes 2^63, which keeps numeric order under unsigned
// comparison. For f64 the same bit is set on positive values, while negative ones have all their
// bits inverted.
constexpr uint64_t kHighBit = uint64_t{1} << 63;
// 2^63-1, the smallest u64 value that rules out i64 for a column; 2^63-2 is still accepted as i64.
constexpr uint64_t kI64Max = static_cast<uint64_t>(INT64_MAX);

// Little-endian. The caller guarantees that at + 4 bytes exist. The top byte is made unsigned
// before its shift, since a byte of 0x80 or more moved up by 24 would not fit a signed int; the
// lower three cannot reach the sign bit.
uint32_t read_u32(const Bytes& b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

// The low word comes first. The high word is widened before the shift, because shifting a 32-bit
// value by 32 is undefined.
uint64_t read_u64(const Bytes& b, size_t at) { return read_u32(b, at) | uint64_t{read_u32(b, at + 4)} << 32; }

// Copies the half-open range [start, end); callers keep start <= end <= b.size().
Bytes slice(const Bytes& b, size_t start, size_t end) { return Bytes(b.begin() + start, b.begin() + end); }

// Builds the key as stored in the key table: name, a zero byte, type code. Since zero sorts below
// the bytes of ordinary names, the columns named "x" come together before "x.y", whatever their
// types.
Bytes key_of(const std::string& name, ColumnType type) {
  Bytes key(name.begin(), name.end());
  key.push_back(0);
  key.push_back(static_cast<uint8_t>(type));
  return key;
}

// Takes an lvalue but moves from it, so the caller must not record into the writer afterwards. The
// vector is shared with the sink, which is how the bytes stay reachable here. A failed write is
// reported as a test failure and the bytes written so far are still returned.
Bytes serialize(ColumnarWriter& writer, uint32_t num_rows) {
  auto bytes = std::make_shared<Bytes>();
  WritePtr out(std::make_unique<VecWriter>(bytes));
  const auto result = std::move(writer).serialize(num_rows, out);
  // error() is read only on failure; the conditional keeps a successful result from being asked
  // for an error it does not hold.
  EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error().to_string());
  // serialize() flushes: everything is in the sink before `out` goes away.
  return *bytes;
}

// One key table entry: the full key as made by key_of(), and the half-open range of the column's
// bytes counted from the start of the file.
struct FileColumn {
  Bytes key;
  RangeValue range;
};

// The columnar file taken apart by its footer and key table.
struct ParsedFile {
  uint32_t num_rows = 0;
  uint64_t key_table_len = 0;
  // In key table order, which the ordering test relies on.
  std::vector<FileColumn> columns;
  Bytes file;

  // Looks up by name and type together, since one name may stand for several columns. A missing
  // column records a test failure and yields no bytes; the column parsers then stop at their size
  // check instead of reading past the end.
  Bytes column(const std::string& name, ColumnType type) const {
    const Bytes key = key_of(name, type);
    for (const FileColumn& c : columns) {
      if (c.key == key) return slice(file, c.range.start, c.range.end);
    }
    ADD_FAILURE() << "no column " << name << " of type " << column_type_name(type);
    return {};
  }
};

// Works backwards from the last 20 bytes: u64 key table length, u32 row count, a u32 that must be
// 2 and four fixed closing bytes. On an early failure the fields read so far are returned and the
// columns stay empty.
ParsedFile parse(const Bytes& file) {
  ParsedFile parsed;
  parsed.file = file;
  EXPECT_GE(file.size(), 20u);
  // EXPECT does not stop the function, and ASSERT cannot be used where a value is returned, so an
  // explicit return follows the checks that later reads depend on.
  if (file.size() < 20) return parsed;
  const size_t footer = file.size() - 20;
  parsed.key_table_len = read_u64(file, footer);
  parsed.num_rows = read_u32(file, footer + 8);
  EXPECT_EQ(read_u32(file, footer + 12), 2u);
  EXPECT_EQ(slice(file, footer + 16, file.size()), (Bytes{0x02, 0x71, 0x77, 0x42}));
  EXPECT_LE(parsed.key_table_len, footer);
  // The key table ends where the footer starts. In a file without columns the table has 32 bytes
  // and the footer begins at 32, so the slice starts at 0.
  const Bytes table = slice(file, footer - parsed.key_table_len, footer);
  auto dictionary = SSTableDictionary::open(FileSlice::from_bytes(OwnedBytes::from_vec(table)));
  EXPECT_TRUE(dictionary.ok());
  if (!dictionary.ok()) return parsed;
  auto stream = dictionary.value().stream<RangeValueReader>();
  EXPECT_TRUE(stream.ok());
  if (!stream.ok()) return parsed;
  auto streamer = std::move(stream).value();
  while (streamer.advance()) {
    parsed.columns.push_back({Bytes(streamer.key().begin(), streamer.key().end()), streamer.value()});
  }
  // Checked after the loop, so that a stream cut short by an error is not taken for a complete
  // table.
  EXPECT_TRUE(streamer.status().ok());
  return parsed;
}

// Decodes a values section one index at a time into the stored u64 form, without mapping back to
// i64, f64 or datetime. A section that cannot be loaded fails the test and gives an empty vector.
std::vector<uint64_t> load_values(const Bytes& section) {
  auto values = column_values::load_u64_based_column_values(OwnedBytes::from_vec(section));
  EXPECT_TRUE(values.ok());
  std::vector<uint64_t> out;
  if (!values.ok()) return out;
  for (uint32_t i = 0; i < values.value()->num_vals(); ++i) out.push_back(values.value()->get_val(i));
  return out;
}

// A u64-mapped column: column index | values | u32 index length.
struct U64Column {
  // Raw bytes, compared as they are. The first byte tells the kind: 0x00 when each row has exactly
  // one value, 0x01 when some rows have none, 0x02 when a row has several.
  Bytes index;
  std::vector<uint64_t> values;
};

// The index length is stored last, so the split is found from the end: index in [0, index_len),
// values from there up to the final four bytes. Five bytes is the least possible size, one index
// byte plus the length.
U64Column parse_u64_column(const Bytes& column) {
  EXPECT_GE(column.size(), 5u);
  if (column.size() < 5) return {};
  const uint32_t index_len = read_u32(column, column.size() - 4);
  EXPECT_LE(index_len, column.size() - 4);
  return {slice(column, 0, index_len), load_values(slice(column, index_len, column.size() - 4))};
}

// A str or bytes column: dictionary | column index | ordinals | u32 C | u32 D.
struct DictionaryColumn {
  // In dictionary order, so an ordinal is a position in this vector.
  std::vector<std::string> terms;
  Bytes index;
  std::vector<uint64_t> ordinals;
};

// Two lengths close the column: the dictionary's in the last four bytes, the index's in the four
// before. The dictionary is at the front, the index follows it, and the ordinals fill what remains
// before the lengths.
DictionaryColumn parse_dictionary_column(const Bytes& column) {
  DictionaryColumn parsed;
  EXPECT_GE(column.size(), 8u);
  if (column.size() < 8) return parsed;
  const uint32_t dictionary_len = read_u32(column, column.size() - 4);
  const uint32_t index_len = read_u32(column, column.size() - 8);
  // Added in 64 bits, so two large lengths cannot wrap around and pass the check.
  EXPECT_LE(uint64_t{dictionary_len} + index_len, column.size() - 8);
  auto dictionary =
      SSTableDictionary::open(FileSlice::from_bytes(OwnedBytes::from_vec(slice(column, 0, dictionary_len))));
  EXPECT_TRUE(dictionary.ok());
  if (!dictionary.ok()) return parsed;
  // Reads keys without values: a term's ordinal is its position in the stream, so nothing has to
  // be stored beside it.
  auto streamer = dictionary.value().stream<VoidValueReader>().value();
  while (streamer.advance()) parsed.terms.emplace_back(streamer.key().begin(), streamer.key().end());
  parsed.index = slice(column, dictionary_len, dictionary_len + index_len);
  parsed.ordinals = load_values(slice(column, dictionary_len + index_len, column.size() - 8));
  return parsed;
}

// Compares whole files byte for byte. The row count reaches the footer even though no column
// exists, and it is stored lowest byte first: 0x01020304 gives 4, 3, 2, 1.
TEST(ColumnarWriterTest, EmptyWriterWritesAnEmptyKeyTableAndTheFooter) {
  const Bytes empty_table = {0, 0, 0, 0,              // end of blocks
                             0, 0, 0, 0, 0, 0, 0, 0,  // empty block index
                             4, 0, 0, 0, 0, 0, 0, 0,  // index offset
                             0, 0, 0, 0, 0, 0, 0, 0,  // no keys
                             3, 0, 0, 0};
  const std::pair<uint32_t, Bytes> cases[] = {
      {0, {0, 0, 0, 0}},
      {7, {7, 0, 0, 0}},
      {0x01020304, {4, 3, 2, 1}},
  };
  for (const auto& [num_rows, num_rows_bytes] : cases) {
    ColumnarWriter writer;
    Bytes expected = empty_table;
    // Length of the key table above: 4 + 8 + 8 + 8 + 4 = 32 bytes.
    expected.insert(expected.end(), {32, 0, 0, 0, 0, 0, 0, 0});
    expected.insert(expected.end(), num_rows_bytes.begin(), num_rows_bytes.end());
    expected.insert(expected.end(), {2, 0, 0, 0, 0x02, 0x71, 0x77, 0x42});
    EXPECT_EQ(serialize(writer, num_rows), expected) << num_rows;
  }
}

// Columns come in byte order of (name, type code) whatever map they are in;
// their ranges follow one another from offset 0 and the key table starts
// where the last one ends.
TEST(ColumnarWriterTest, ColumnsAreWrittenInKeyOrderAndTheirRangesTouch) {
  // Records in an order unlike the key order and puts "x" in four maps, so neither insertion order
  // nor map order would give the expected result. An ASSERT failing in here leaves just the
  // lambda, and the test goes on.
  auto fill = [](ColumnarWriter& writer, bool with_zero_byte_name) {
    writer.record_bool(0, "x.y", true);
    writer.record_str(0, "x", "text");
    ASSERT_TRUE(writer.record_numerical(0, "x", NumericalValue::i64(-3)).ok());
    writer.record_bool(1, "x", false);
    if (with_zero_byte_name) {
      // The length is passed explicitly; without it the literal would end at its zero byte and the
      // name would be plain "x".
      ASSERT_TRUE(writer.record_numerical(0, std::string("x\0y", 3), NumericalValue::u64(9)).ok());
      writer.record_str(1, std::string("\0", 1), "hidden");
    }
    writer.record_datetime(1, "a", DateTime::from_timestamp_nanos(5));
    writer.record_bytes(0, "x", testing_util::as_bytes("raw"));
    writer.record_ip_addr(1, "xa", Ipv6Addr{});
    // Receives no value, yet must appear in the file with a range that is not empty.
    writer.force_column_type("w", ColumnType::kF64, false);
  };
  ColumnarWriter writer;
  fill(writer, true);
  const Bytes file = serialize(writer, 2);
  const ParsedFile parsed = parse(file);

  std::vector<Bytes> keys;
  for (const FileColumn& c : parsed.columns) keys.push_back(c.key);
  // For the four "x" columns the type code decides: i64, bytes, str, bool. "x.y" precedes "xa"
  // because '.' is a smaller byte than 'a'.
  EXPECT_EQ(keys, (std::vector<Bytes>{key_of("a", ColumnType::kDateTime), key_of("w", ColumnType::kF64),
                                      key_of("x", ColumnType::kI64), key_of("x", ColumnType::kBytes),
                                      key_of("x", ColumnType::kStr), key_of("x", ColumnType::kBool),
                                      key_of("x.y", ColumnType::kBool), key_of("xa", ColumnType::kIpAddr)}));
  uint64_t expected_start = 0;
  for (const FileColumn& c : parsed.columns) {
    EXPECT_EQ(c.range.start, expected_start);
    EXPECT_LT(c.range.start, c.range.end);
    expected_start = c.range.end;
  }
  // Accounts for the whole file: columns, key table and the 20-byte footer, with no gap between
  // them.
  EXPECT_EQ(expected_start + parsed.key_table_len + 20, file.size());
  EXPECT_EQ(parsed.num_rows, 2u);

  // Names holding a 0x00 byte leave no trace at all.
  ColumnarWriter without;
  // The same calls minus the two names with a zero byte. Equal files show that those calls add no
  // column and do not disturb the others.
  fill(without, false);
  EXPECT_EQ(serialize(without, 2), file);
}

// Stored type and u64 form of numerical columns, one value per row.
TEST(ColumnarWriterTest, NumericalColumnTypeAndValues) {
  using V = NumericalValue;
  struct Case {
    const char* label;
    std::optional<ColumnType> forced;
    std::vector<V> values;
    ColumnType written_as;
    std::vector<uint64_t> stored;
  };
  // An open column takes i64 if its values permit, then u64, and f64 last. Worked forms: 2^63-2 as
  // i64 is stored as 2^64-2, written ~1. As f64, 2^63 has the bits 0x43E0000000000000 and gains
  // the top bit, giving 0xC3E0000000000000; -1.0 is 0xBFF0000000000000 and is inverted to
  // 0x400FFFFFFFFFFFFF. Likewise -0.0 lands one below 0.0. In a u64 column the i64 4 is stored as
  // plain 4.
  const std::vector<Case> cases = {
      {"u64 values below 2^63-1 are written as i64", std::nullopt, {V::u64(1), V::u64(2), V::u64(3)},
       ColumnType::kI64, {kHighBit + 1, kHighBit + 2, kHighBit + 3}},
      {"an i64 -1 keeps it i64", std::nullopt, {V::u64(1), V::u64(2), V::u64(3), V::i64(-1)}, ColumnType::kI64,
       {kHighBit + 1, kHighBit + 2, kHighBit + 3, kHighBit - 1}},
      {"u64 2^63 and i64 -1 need f64", std::nullopt, {V::u64(kHighBit), V::i64(-1)}, ColumnType::kF64,
       {0xC3E0000000000000ULL, 0x400FFFFFFFFFFFFFULL}},
      {"u64 2^63-2 still fits i64", std::nullopt, {V::u64(kI64Max - 1)}, ColumnType::kI64, {~uint64_t{1}}},
      {"u64 2^63-1 makes it u64", std::nullopt, {V::u64(kI64Max), V::i64(4)}, ColumnType::kU64, {kI64Max, 4}},
      {"i64 0 and -1", std::nullopt, {V::i64(0), V::i64(-1), V::i64(INT64_MIN)}, ColumnType::kI64,
       {kHighBit, kHighBit - 1, 0}},
      {"f64", std::nullopt, {V::f64(1.0), V::f64(-0.0), V::f64(0.0)}, ColumnType::kF64,
       {0xBFF0000000000000ULL, kHighBit - 1, kHighBit}},
      {"forced u64 keeps small values u64", ColumnType::kU64, {V::u64(300), V::u64(0)}, ColumnType::kU64, {300, 0}},
      {"forced f64", ColumnType::kF64, {V::f64(1.0)}, ColumnType::kF64, {0xBFF0000000000000ULL}},
  };
  for (const Case& c : cases) {
    ColumnarWriter writer;
    if (c.forced) writer.force_column_type("n", *c.forced, false);
    // The position serves as the row and the segment has as many rows as values, so the index must
    // be the single byte 0x00 below.
    for (uint32_t row = 0; row < c.values.size(); ++row) {
      ASSERT_TRUE(writer.record_numerical(row, "n", c.values[row]).ok()) << c.label;
    }
    const ParsedFile parsed = parse(serialize(writer, static_cast<uint32_t>(c.values.size())));
    ASSERT_EQ(parsed.columns.size(), 1u) << c.label;
    EXPECT_EQ(parsed.columns[0].key, key_of("n", c.written_as)) << c.label;
    const U64Column column = parse_u64_column(parsed.column("n", c.written_as));
    EXPECT_EQ(column.index, Bytes{0x00}) << c.label;
    EXPECT_EQ(column.values, c.stored) << c.label;
  }
}

// Forcing a column afterwards converts what it already holds.
TEST(ColumnarWriterTest, ValuesRecordedBeforeForcingAreConverted) {
  ColumnarWriter writer;
  ASSERT_TRUE(writer.record_numerical(0, "n", NumericalValue::i64(5)).ok());
  ASSERT_TRUE(writer.record_numerical(1, "n", NumericalValue::u64(7)).ok());
  writer.force_column_type("n", ColumnType::kF64, false);
  ASSERT_TRUE(writer.record_numerical(2, "n", NumericalValue::f64(0.5)).ok());
  const ParsedFile parsed = parse(serialize(writer, 3));
  EXPECT_EQ(parse_u64_column(parsed.column("n", ColumnType::kF64)).values,
            (std::vector<uint64_t>{0xC014000000000000ULL, 0xC01C000000000000ULL, 0xBFE0000000000000ULL}));
}

TEST(ColumnarWriterTest, ForcingATypeTheValuesExcludePanics) {
  using V = NumericalValue;
  // Compared in full with the panic text, so rewording the assertion breaks this test.
  const char* kMessage = "assertion failed: self.compatible_numerical_types.is_type_accepted(numerical_type)";
  struct Case {
    const char* label;
    std::optional<ColumnType> forced_first;
    std::optional<V> value;
    ColumnType forced_then;
    bool accepted;
  };
  // Values in an open column exclude types by their range: -1 excludes u64, 2^63-1 excludes i64,
  // 1.5 excludes both, and f64 stays possible. A forced column refuses other types even while it
  // is empty, f64 included; forcing the same type again is accepted.
  const std::vector<Case> cases = {
      {"negative i64 excludes u64", std::nullopt, V::i64(-1), ColumnType::kU64, false},
      {"negative i64 allows i64", std::nullopt, V::i64(-1), ColumnType::kI64, true},
      {"u64 2^63-1 excludes i64", std::nullopt, V::u64(kI64Max), ColumnType::kI64, false},
      {"f64 excludes i64", std::nullopt, V::f64(1.5), ColumnType::kI64, false},
      {"f64 excludes u64", std::nullopt, V::f64(1.5), ColumnType::kU64, false},
      {"f64 is always allowed", std::nullopt, V::f64(1.5), ColumnType::kF64, true},
      {"a fresh open column takes anything", std::nullopt, std::nullopt, ColumnType::kU64, true},
      {"forced u64 refuses i64", ColumnType::kU64, std::nullopt, ColumnType::kI64, false},
      {"forced u64 refuses f64", ColumnType::kU64, std::nullopt, ColumnType::kF64, false},
      {"forced u64 again", ColumnType::kU64, V::u64(1), ColumnType::kU64, true},
  };
  for (const Case& c : cases) {
    // A fresh writer per case, then up to three steps in a fixed order: force, record one value,
    // force again. Just the last step is expected to panic.
    ColumnarWriter writer;
    if (c.forced_first) writer.force_column_type("n", *c.forced_first, false);
    if (c.value) {
      ASSERT_TRUE(writer.record_numerical(0, "n", *c.value).ok()) << c.label;
    }
    const std::string message = panic_message([&] { writer.force_column_type("n", c.forced_then, false); });
    EXPECT_EQ(message, c.accepted ? "<no panic>" : kMessage) << c.label;
  }
}

TEST(ColumnarWriterTest, WronglyTypedValueIsRefusedAndLeavesNoTrace) {
  ColumnarWriter writer;
  writer.force_column_type("n", ColumnType::kI64, false);
  ASSERT_TRUE(writer.record_numerical(0, "n", NumericalValue::i64(-2)).ok());
  // The value 3 would fit i64, but a forced column checks the type handed in, not the range.
  const Result<void> refused = writer.record_numerical(1, "n", NumericalValue::u64(3));
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().to_string().find(
                "Input type forbidden. This column has been forced to type I64, received U64(3)"),
            std::string::npos)
      << refused.error().to_string();
  // Uses the row of the refused value. Had that call left a value behind, the index would be
  // multivalued or the values would hold three entries.
  ASSERT_TRUE(writer.record_numerical(1, "n", NumericalValue::i64(6)).ok());
  const ParsedFile parsed = parse(serialize(writer, 2));
  const U64Column column = parse_u64_column(parsed.column("n", ColumnType::kI64));
  EXPECT_EQ(column.index, Bytes{0x00});
  EXPECT_EQ(column.values, (std::vector<uint64_t>{kHighBit - 2, kHighBit + 6}));
}

// The column index written for each way of filling rows (values are the row
// numbers, recorded as i64).
TEST(ColumnarWriterTest, CardinalityFollowsTheRowsAndTheSegmentSize) {
  struct Case {
    const char* label;
    std::vector<uint32_t> rows;  // one value each, in order
    uint32_t num_rows;
    Bytes index;  // exact, or its prefix for multivalued columns
  };
  // The kind depends on the segment size as well as on the rows: ten values fill 10 rows but leave
  // row 10 of 11 empty. With no values, 5 rows give an optional index and 0 rows a full one, as no
  // row lacks a value. After the kind byte comes the row count with 0x80 added (11 is 0x8B), then
  // the rows holding values, two bytes each, low byte first.
  const std::vector<Case> cases = {
      {"rows 0..9 of 10", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 10, {0x00}},
      {"rows 0..9 of 11",
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9},
       11,
       {0x01, 0x8B, 0, 0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8, 0, 9, 0, 0x00, 0x00, 0x09, 0x00, 0x01, 0x00}},
      {"a declared column without values in 5 rows", {}, 5, {0x01, 0x85, 0x00, 0x00}},
      {"a declared column without values and no rows", {}, 0, {0x00}},
      {"rows skipped", {0, 3}, 4, {0x01, 0x84, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00}},
      {"first value at row 3", {3, 4}, 5,
       {0x01, 0x85, 0x03, 0x00, 0x04, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00}},
      {"two values in row 0, then single values", {0, 0, 3}, 4,
       {0x02, 0x84, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00}},
  };
  for (const Case& c : cases) {
    ColumnarWriter writer;
    // Creates the column even for the cases without values, which would otherwise have nothing to
    // look up.
    writer.force_column_type("n", ColumnType::kI64, false);
    std::vector<uint64_t> expected_values;
    for (const uint32_t row : c.rows) {
      ASSERT_TRUE(writer.record_numerical(row, "n", NumericalValue::i64(row)).ok()) << c.label;
      expected_values.push_back(kHighBit + row);
    }
    const Bytes bytes = parse(serialize(writer, c.num_rows)).column("n", ColumnType::kI64);
    const U64Column column = parse_u64_column(bytes);
    EXPECT_EQ(column.values, expected_values) << c.label;
    if (c.index[0] != 0x02) {
      EXPECT_EQ(column.index, c.index) << c.label;
      continue;
    }
    // Multivalued: the optional part over the rows holding values, the
    // start offsets, then the optional part's length.
    ASSERT_GE(column.index.size(), c.index.size() + 4) << c.label;
    EXPECT_EQ(slice(column.index, 0, c.index.size()), c.index) << c.label;
    // The optional part leaves out the leading kind byte: 12 expected bytes give a length of 11.
    const size_t optional_len = c.index.size() - 1;
    EXPECT_EQ(read_u32(column.index, column.index.size() - 4), optional_len) << c.label;
    // One start offset per row holding values plus a closing one: row 0 owns values 0 and 1, row 3
    // owns value 2, hence 0, 2, 3. The empty rows 1 and 2 get no offset.
    EXPECT_EQ(load_values(slice(column.index, c.index.size(), column.index.size() - 4)),
              (std::vector<uint64_t>{0, 2, 3}))
        << c.label;
  }
}

// Three columns with different value forms share the same three rows. Bools are stored as 1 and 0,
// and datetimes as nanoseconds + 2^63, so a time before the epoch falls below 2^63. Row 1 has no
// datetime, which makes that index optional while the other two are full.
TEST(ColumnarWriterTest, BoolDateTimeAndIpAddrColumns) {
  ColumnarWriter writer;
  writer.record_bool(0, "b", true);
  writer.record_bool(1, "b", false);
  writer.record_bool(2, "b", true);
  writer.record_datetime(0, "d", DateTime::from_timestamp_nanos(-1));
  writer.record_datetime(2, "d", DateTime::from_timestamp_nanos(1'000'000'007));
  Ipv6Addr low{};
  low[15] = 1;
  Ipv6Addr high{};
  high[0] = 0x20;
  high[15] = 9;
  // The larger address comes first and is repeated, so the reads below show that row order and
  // duplicates survive.
  writer.record_ip_addr(0, "ip", high);
  writer.record_ip_addr(1, "ip", low);
  writer.record_ip_addr(2, "ip", high);
  const ParsedFile parsed = parse(serialize(writer, 3));

  const U64Column bools = parse_u64_column(parsed.column("b", ColumnType::kBool));
  EXPECT_EQ(bools.index, Bytes{0x00});
  EXPECT_EQ(bools.values, (std::vector<uint64_t>{1, 0, 1}));

  const U64Column dates = parse_u64_column(parsed.column("d", ColumnType::kDateTime));
  EXPECT_EQ(dates.index, (Bytes{0x01, 0x83, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00}));
  EXPECT_EQ(dates.values, (std::vector<uint64_t>{kHighBit - 1, kHighBit + 1'000'000'007}));

  // Column index 00 | VInt count 3 | code 1 | codes, footer, footer length
  // | u32 index length 1.
  const Bytes ips = parsed.column("ip", ColumnType::kIpAddr);
  // Three leading bytes and four of index length make 7, so a longer column is needed for any
  // codes to be there.
  ASSERT_GT(ips.size(), 7u);
  EXPECT_EQ(slice(ips, 0, 3), (Bytes{0x00, 0x83, 0x01}));
  EXPECT_EQ(read_u32(ips, ips.size() - 4), 1u);
  // Drops the index byte in front and the four length bytes behind, leaving the value count first.
  // The header must be read before the buffer is moved into the reader.
  OwnedBytes values = OwnedBytes::from_vec(slice(ips, 1, ips.size() - 4));
  ASSERT_EQ(compact_space::read_header(values).value(), 3u);
  const auto reader = compact_space::open_u128_column_values(std::move(values)).value();
  ASSERT_EQ(reader->num_vals(), 3u);
  EXPECT_EQ(reader->get_val(0), high);
  EXPECT_EQ(reader->get_val(1), low);
  EXPECT_EQ(reader->get_val(2), high);
}

// Ordinals follow sorted term order, not arrival: in "s" the term "b" came first but gets 1,
// behind "a". The column "t" has its own dictionary, where "b" is 0. The bytes column also named
// "s" shares neither terms nor ordinals with the str column.
TEST(ColumnarWriterTest, TextColumnsHaveOneDictionaryEach) {
  ColumnarWriter writer;
  writer.record_str(0, "s", "b");
  writer.record_str(1, "s", "a");
  writer.record_str(2, "s", "b");
  writer.record_str(0, "t", "b");
  writer.record_bytes(1, "s", testing_util::as_bytes("zz"));
  const ParsedFile parsed = parse(serialize(writer, 3));

  const DictionaryColumn s = parse_dictionary_column(parsed.column("s", ColumnType::kStr));
  EXPECT_EQ(s.terms, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(s.index, Bytes{0x00});
  EXPECT_EQ(s.ordinals, (std::vector<uint64_t>{1, 0, 1}));

  const DictionaryColumn t = parse_dictionary_column(parsed.column("t", ColumnType::kStr));
  EXPECT_EQ(t.terms, (std::vector<std::string>{"b"}));
  EXPECT_EQ(t.index, (Bytes{0x01, 0x83, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00}));
  EXPECT_EQ(t.ordinals, (std::vector<uint64_t>{0}));

  const DictionaryColumn raw = parse_dictionary_column(parsed.column("s", ColumnType::kBytes));
  EXPECT_EQ(raw.terms, (std::vector<std::string>{"zz"}));
  EXPECT_EQ(raw.ordinals, (std::vector<uint64_t>{0}));
}

// Row 0 receives x, x, a. With a = 0 and x = 1 it is stored as 1, 1, 0 unsorted and 0, 1, 1
// sorted. Sorting stays inside the row, so the 1 of row 1 keeps its place, and the repeated value
// is kept either way.
TEST(ColumnarWriterTest, SortingValuesWithinRowsIsPerColumn) {
  for (const bool sort : {false, true}) {
    ColumnarWriter writer;
    writer.force_column_type("f", ColumnType::kStr, sort);
    writer.record_str(0, "f", "x");
    writer.record_str(0, "f", "x");
    writer.record_str(0, "f", "a");
    writer.record_str(1, "f", "x");
    const DictionaryColumn f = parse_dictionary_column(parse(serialize(writer, 2)).column("f", ColumnType::kStr));
    EXPECT_EQ(f.terms, (std::vector<std::string>{"a", "x"}));
    EXPECT_EQ(f.index[0], 0x02);
    EXPECT_EQ(f.ordinals, sort ? (std::vector<uint64_t>{0, 1, 1, 1}) : (std::vector<uint64_t>{1, 1, 0, 1})) << sort;
  }
}

// Names and terms agreeing in their first 65,535 bytes are one.
TEST(ColumnarWriterTest, LongNamesAndTermsAreCut) {
  // Exactly the longest length kept, so the one letter appended below is what gets cut. Both names
  // then lead to one column with a value in each of the two rows, and both terms share ordinal 0.
  const std::string base(65535, 'n');
  ColumnarWriter writer;
  ASSERT_TRUE(writer.record_numerical(0, base + "a", NumericalValue::i64(1)).ok());
  ASSERT_TRUE(writer.record_numerical(1, base + "b", NumericalValue::i64(2)).ok());
  writer.record_str(0, "s", base + "x");
  writer.record_str(1, "s", base + "y");
  const ParsedFile parsed = parse(serialize(writer, 2));
  ASSERT_EQ(parsed.columns.size(), 2u);
  EXPECT_EQ(parsed.columns[0].key, key_of(base, ColumnType::kI64));
  EXPECT_EQ(parse_u64_column(parsed.column(base, ColumnType::kI64)).values,
            (std::vector<uint64_t>{kHighBit + 1, kHighBit + 2}));
  const DictionaryColumn s = parse_dictionary_column(parsed.column("s", ColumnType::kStr));
  EXPECT_EQ(s.terms, (std::vector<std::string>{base}));
  EXPECT_EQ(s.ordinals, (std::vector<uint64_t>{0, 0}));
}

// Each step changes one part of the sum, so an unexpected figure points at the table or arena that
// grew. The tables count 8 bytes a slot, used or not.
TEST(ColumnarWriterTest, MemUsageCountsArenaPagesAndTableSlots) {
  constexpr uint64_t kPage = uint64_t{1} << 20;
  ColumnarWriter writer;
  // Seven arenas of one page, six maps of four slots.
  EXPECT_EQ(writer.mem_usage(), 7 * kPage + 6 * 4 * 8);
  writer.record_str(0, "s", "a");
  writer.record_str(0, "s", "b");
  // The new column fits its map's four slots, so the only growth is its dictionary of four slots,
  // 32 bytes. Two terms still fit in it.
  EXPECT_EQ(writer.mem_usage(), 7 * kPage + 6 * 4 * 8 + 4 * 8);
  // A third term doubles the dictionary's table.
  writer.record_str(0, "s", "c");
  EXPECT_EQ(writer.mem_usage(), 7 * kPage + 6 * 4 * 8 + 8 * 8);
  writer.force_column_type("t", ColumnType::kBytes, false);
  // A declared bytes column has a dictionary from the start, before any term arrives.
  EXPECT_EQ(writer.mem_usage(), 7 * kPage + 6 * 4 * 8 + 8 * 8 + 4 * 8);
  // Logs fill the shared arena: more than a page of them adds whole pages.
  for (uint32_t row = 0; row < 400'000; ++row) writer.record_bool(row, "b", true);
  const uint64_t usage = writer.mem_usage();
  // A lower bound, as the log's exact size is not fixed here: 400,000 entries need at least one
  // page beyond the first seven.
  EXPECT_GE(usage, 8 * kPage + 6 * 4 * 8 + 8 * 8 + 4 * 8);
  // The new bool column fits the slots already counted, so what remains after subtracting the
  // tables must be whole pages.
  EXPECT_EQ((usage - (6 * 4 * 8 + 8 * 8 + 4 * 8)) % kPage, 0u);
}

// A sink where write() alone fails. Flushing and terminating succeed, so an error seen by the test
// must have come from a write.
class FailingWriter final : public TerminatingWrite {
 public:
  Result<size_t, IoError> write(std::span<const uint8_t>) override {
    return IoError(IoErrorKind::kOther, "disk gone");
  }
  Result<void, IoError> flush() override { return {}; }
  Result<void, IoError> terminate_ref() override { return {}; }
};

// Since serialize() flushes before it returns, the failure has to show in its result, not later
// when the output is destroyed. The sink's own text must survive in the returned error.
TEST(ColumnarWriterTest, WriteErrorsAreReturned) {
  ColumnarWriter writer;
  writer.record_str(0, "s", std::string(20000, 'q'));
  WritePtr out(std::make_unique<FailingWriter>());
  const auto result = std::move(writer).serialize(1, out);
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().to_string().find("disk gone"), std::string::npos) << result.error().to_string();
}

}  // namespace
}  // namespace quillon
