// Columnar merge: the bytes of merged column indexes, the merged numerical
// type and conversions, dictionary merges, and whole ".fast" files of random
// segments merged with and without deletions, read back row by row and
// compared with files written fresh from the merged rows.
#include "engine/columnar/columnar_merge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "engine/columnar/columnar_test_util.h"
#include "engine/columnar/columnar_writer.h"
#include "engine/common/vint.h"
#include "engine/sstable/sstable_writer.h"
#include "engine/directory/write_ptr.h"

namespace quillon {
namespace {

using columnar_testing::Bytes;
using columnar_testing::put_le;
using columnar_testing::Rows;

// The vector moves into the closure, so the returned iterable owns its rows and can be walked as
// often as the serialiser needs, even after the caller's vector is gone. Nothing is sorted or
// checked here, which lets the tests pass rows out of order on purpose.
U32Iterable iterable_of_rows(std::vector<uint32_t> rows) {
  return [rows = std::move(rows)](const std::function<void(uint32_t)>& visit) {
    for (const uint32_t r : rows) visit(r);
  };
}

Bytes vint(uint64_t v) {
  Bytes out;
  VInt::serialize_into_vec(v, out);
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Serialises one index into an empty buffer and checks the returned length against the bytes that
// landed there. Since the buffer starts empty, the length must equal its whole size, cardinality
// byte included. Failures are reported without stopping, so the caller still gets what was
// written.
Bytes serialize_index(const MergedColumnIndex& index) {
  Bytes out;
  ByteSink sink(out);
  auto written = columnar_merge::serialize_merged_column_index(index, sink);
  EXPECT_TRUE(written.ok());
  if (written.ok()) {
    EXPECT_EQ(*written, out.size());
  }
  return out;
}

// ---- merged column index bytes ----

TEST(SerializeMergedColumnIndexTest, SparseAndDenseBlockSizes) {
  // The two cases sit on either side of the switch between block encodings. A sparse block spends
  // 2 bytes per row, so 5119 rows take 10238 bytes. A dense block covers 65536 offsets with 1024
  // words of 8 bytes, each followed by a 2-byte rank, which is 10240 bytes whatever the row count.
  // At 5120 rows both cost the same, and the dense form is expected.
  struct Case {
    uint32_t num_non_null;
    size_t block_bytes;
  };
  for (const Case c : {Case{5119, 10238}, Case{5120, 10240}}) {
    std::vector<uint32_t> rows;
    // A step of 12 keeps the rows within one block of 65536: the last row of the larger case is
    // 5119 * 12 = 61428. A second block would change both the expected size and the tail.
    for (uint32_t k = 0; k < c.num_non_null; ++k) rows.push_back(k * 12);
    const uint32_t num_rows = 65536;
    const Bytes out = serialize_index({MergedColumnIndex::Optional{num_rows, iterable_of_rows(rows)}});
    const Bytes head = concat({{1}, vint(num_rows)});
    // Beyond the head and the block come 4 bytes of metadata for the one block and 2 bytes for the
    // number of blocks.
    ASSERT_EQ(out.size(), head.size() + c.block_bytes + 4 + 2) << c.num_non_null;
    EXPECT_TRUE(std::equal(head.begin(), head.end(), out.begin()));
    Bytes tail;
    // The 4 metadata bytes hold the block number in the low half, here 0, and the row count less
    // one in the high half. 5120 rows are thus stored as 5119, which lets a full block of 65536
    // rows still fit in 16 bits.
    put_le(tail, uint64_t{c.num_non_null - 1} << 16, 4);
    put_le(tail, 1, 2);
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), out.end() - 6)) << c.num_non_null;
    const uint8_t* block = out.data() + head.size();
    if (c.block_bytes == 10238) {
      // Offsets one by one: 0, 12, 24, ...
      EXPECT_EQ(block[2] | block[3] << 8, 12);
      // Row 5118 is the last of the 5119, and its offset lies at byte 5118 * 2 = 10236, right at
      // the end of the block.
      EXPECT_EQ(block[10236] | block[10237] << 8, 5118 * 12);
    } else {
      // Word 0 holds offsets 0, 12, 24, 36, 48, 60 with rank 0; word 1
      // (offsets 64..127) starts at rank 6.
      uint64_t word0 = 0;
      // Builds the word from byte 7 down to byte 0, because it is stored with its lowest byte
      // first. This makes the check independent of the byte order of the machine.
      for (int i = 7; i >= 0; --i) word0 = word0 << 8 | block[i];
      EXPECT_EQ(word0, 1ULL | 1ULL << 12 | 1ULL << 24 | 1ULL << 36 | 1ULL << 48 | 1ULL << 60);
      EXPECT_EQ(block[8] | block[9] << 8, 0);
      // Each word takes 10 bytes with its rank, so the rank of word 1 lies at bytes 18 and 19,
      // after the word itself at bytes 10 to 17. The rank counts the rows in the words before it.
      EXPECT_EQ(block[18] | block[19] << 8, 6);
    }
  }
}

TEST(SerializeMergedColumnIndexTest, ExactBytes) {
  struct Case {
    std::string name;
    MergedColumnIndex index;
    Bytes expected;
  };
  std::vector<Case> cases;
  cases.push_back({"full", {MergedColumnIndex::Full{}}, {0}});
  // Row 70000 falls into block 1 at offset 70000 - 65536 = 4464, or 0x1170, stored as 0x70, 0x11.
  // Each block holds one row, so both counts less one are 0, and the two metadata entries differ
  // just in their block number. The closing {2, 0} is the number of blocks.
  cases.push_back({"rows 3 and 70000",
                   {MergedColumnIndex::Optional{70001, iterable_of_rows({3, 70000})}},
                   concat({{1}, vint(70001), {3, 0}, {0x70, 0x11}, {0, 0, 0, 0}, {1, 0, 0, 0}, {2, 0}})});
  // With no rows there is no block and no metadata, but the row count and a block count of 0 are
  // still written, so the index remains readable.
  cases.push_back({"optional without rows",
                   {MergedColumnIndex::Optional{5, iterable_of_rows({})}},
                   concat({{1}, vint(5), {0, 0}})});
  for (const Case& c : cases) EXPECT_EQ(serialize_index(c.index), c.expected) << c.name;
}

TEST(SerializeMergedColumnIndexTest, MultivaluedMatchesTheFreshIndexWriter) {
  const std::vector<uint32_t> rows = {0, 2, 3, 70000, 70001};
  // One start more than there are rows: row k of the list owns the values from starts[k] up to
  // starts[k + 1]. Row 3 therefore has values 3 to 6, and the last entry, 20, is the total number
  // of values. Rows without values, such as row 1, appear in neither list. Rows 70000 and 70001
  // put part of the index into a second block.
  const std::vector<uint32_t> starts = {0, 2, 3, 7, 8, 20};
  const Bytes merged = serialize_index({MergedColumnIndex::Multivalued{
      70010, iterable_of_rows(rows), iterable_of_rows(starts)}});
  Bytes fresh;
  ASSERT_TRUE(column_index::serialize_column_index(
                  MultivaluedIndexInput{OptionalIndexInput{rows, 70010}, starts}, fresh)
                  .ok());
  EXPECT_EQ(merged, fresh);
}

TEST(SerializeMergedColumnIndexTest, RowsOutOfOrderAreInvalidData) {
  // One case for each way to break the order: a repeated row, a row that falls back, and a row
  // equal to num_rows, which is 10 below and so one past the last valid row.
  const std::vector<std::vector<uint32_t>> bad = {{3, 3}, {5, 2}, {1, 10}};
  for (const auto& rows : bad) {
    Bytes out;
    ByteSink sink(out);
    auto written = columnar_merge::serialize_merged_column_index(
        {MergedColumnIndex::Optional{10, iterable_of_rows(rows)}}, sink);
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().kind(), IoErrorKind::kInvalidData);
  }
}

TEST(SerializeMergedValuesTest, EmptySequenceIsJudgedWithZeroStatistics) {
  Bytes out;
  ByteSink sink(out);
  ASSERT_TRUE(columnar_merge::serialize_merged_values(iterable_of({}), kColumnValuesCodecs, sink).ok());
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out[0], 0);  // bitpacked
  // Drops the codec byte, so that the statistics are the next thing to read. An empty sequence has
  // no smallest or largest value to take, yet the section must still open, hence the fixed
  // statistics expected below.
  OwnedBytes rest = OwnedBytes::from_vec(Bytes(out.begin() + 1, out.end()));
  auto stats = ColumnStats::deserialize(rest);
  ASSERT_TRUE(stats.ok());
  EXPECT_EQ(*stats, (ColumnStats{0, 0, 1, 0}));
}

// ---- types and conversions ----

template <class T>
class VecValues final : public ColumnValues<T> {
 public:
  // Stands in for an opened column with values held in memory, so the type and conversion tests
  // need no file. The extremes are computed from the vector on each call, and it is these that the
  // type choice is tested against.
  explicit VecValues(std::vector<T> values) : values_(std::move(values)) {}
  T get_val(uint32_t idx) const override { return values_.at(idx); }
  // Finds nothing, whatever the range. Tests built on this class can therefore not rely on range
  // lookups.
  void get_row_ids_for_value_range(T, T, RowRange, std::vector<uint32_t>&) const override {}
  // Dereferences the result of min_element, so the column must hold at least one value. The same
  // goes for max_value.
  T min_value() const override { return *std::min_element(values_.begin(), values_.end()); }
  T max_value() const override { return *std::max_element(values_.begin(), values_.end()); }
  uint32_t num_vals() const override { return static_cast<uint32_t>(values_.size()); }

 private:
  std::vector<T> values_;
};

// A full index needs no row list: row r holds exactly value r, and the number of rows is the
// number of values given.
template <class T>
DynamicColumn full_column(ColumnType type, std::vector<T> values) {
  return DynamicColumn{type, Column<T>{ColumnIndex::full(), std::make_shared<const VecValues<T>>(std::move(values))}};
}

DynamicColumn i64s(std::vector<int64_t> v) { return full_column(ColumnType::kI64, std::move(v)); }
DynamicColumn u64s(std::vector<uint64_t> v) { return full_column(ColumnType::kU64, std::move(v)); }
DynamicColumn f64s(std::vector<double> v) { return full_column(ColumnType::kF64, std::move(v)); }

// 2^63 - 1, the largest int64_t, written as unsigned so that the cases can go past it without
// overflow.
constexpr uint64_t kI64Max = 9223372036854775807ULL;

// An I64 column with a negative value rules out U64, a U64 column that reaches 2^63 - 1 rules out
// I64, and an F64 column rules out both. I64 is preferred, then U64, and F64 is what remains. The
// limit for I64 is strict: a maximum of 2^63 - 2 still fits, while 2^63 - 1 does not, although an
// int64_t could hold it.
TEST(MergedTypeTest, NumericalTypeTable) {
  struct Case {
    std::string name;
    std::vector<DynamicColumn> columns;
    ColumnType expected;
  };
  const std::vector<Case> cases = {
      {"i64 [-5, 10] with u64 [0, 20]", {i64s({-5, 10}), u64s({0, 20})}, ColumnType::kI64},
      {"i64 [0, 10] with u64 up to 2^63 - 1", {i64s({0, 10}), u64s({0, kI64Max})}, ColumnType::kU64},
      {"i64 [-1, 1] with u64 up to 2^63 - 1", {i64s({-1, 1}), u64s({0, kI64Max})}, ColumnType::kF64},
      {"u64 just below 2^63 - 1 with negative i64", {u64s({kI64Max - 1}), i64s({-3})}, ColumnType::kI64},
      {"f64 with i64", {i64s({1}), f64s({0.5})}, ColumnType::kF64},
      {"f64 with u64", {f64s({2.0}), u64s({3})}, ColumnType::kF64},
      {"u64 from 2^63 - 1 alone", {u64s({kI64Max, kI64Max + 10})}, ColumnType::kU64},
  };
  for (const Case& c : cases) {
    // The pointers lead into the case's own vector, which stays unchanged while they are used.
    std::vector<const DynamicColumn*> columns;
    for (const auto& col : c.columns) columns.push_back(&col);
    EXPECT_EQ(columnar_merge::merged_numerical_type(columns), c.expected) << c.name;
  }
  // A group of one type keeps it; a required type wins over everything.
  std::vector<std::optional<DynamicColumn>> group = {u64s({kI64Max + 10}), std::nullopt, u64s({1})};
  // The empty entry is an input without the column and has no say in the type. Both other columns
  // are U64, so the group stays U64.
  EXPECT_EQ(columnar_merge::merged_type(group, std::nullopt), ColumnType::kU64);
  EXPECT_EQ(columnar_merge::merged_type(group, ColumnType::kF64), ColumnType::kF64);
  // The group now mixes types: -1 rules out U64, and 2^63 + 9 in the first column rules out I64,
  // which leaves F64.
  group.push_back(i64s({-1}));
  EXPECT_EQ(columnar_merge::merged_type(group, std::nullopt), ColumnType::kF64);
}

// The assertions return from this helper alone, so a loop over several cases goes on after a
// failed one; `what` tells which case it was. The error pointer and the pointer it leads to are
// both checked before the message is read.
void expect_invalid_input(const Result<DynamicColumn>& result, const std::string& message, const std::string& what) {
  ASSERT_FALSE(result.ok()) << what;
  ASSERT_EQ(result.error().kind(), QuillonError::Kind::kIoError) << what;
  const SharedIoError* io = result.error().io_error();
  ASSERT_TRUE(io != nullptr && *io != nullptr) << what;
  EXPECT_EQ((*io)->kind(), IoErrorKind::kInvalidInput) << what;
  EXPECT_EQ((*io)->message(), message) << what;
}

TEST(ConvertColumnTest, ImpossibleConversionsFail) {
  struct Case {
    std::string name;
    DynamicColumn column;
    ColumnType to;
    std::string message;
  };
  // A default-made column without a dictionary is enough here, because the conversion is expected
  // to be refused and no value is looked at by the test.
  const DynamicColumn str_column{ColumnType::kStr, BytesColumn{}};
  // The target decides the message. A numerical target that cannot be reached gives an empty one,
  // even from bool, while any other mismatch names both types. The second case is 2^63, the first
  // number an int64_t cannot hold.
  const std::vector<Case> cases = {
      {"negative i64 to u64", i64s({-1, 4}), ColumnType::kU64, ""},
      {"u64 above 2^63 - 1 to i64", u64s({kI64Max + 1}), ColumnType::kI64, ""},
      {"f64 to i64", f64s({1.0}), ColumnType::kI64, ""},
      {"f64 to u64", f64s({1.0}), ColumnType::kU64, ""},
      {"bool to i64", full_column(ColumnType::kBool, std::vector<bool>{true}), ColumnType::kI64, ""},
      {"str to bytes", str_column, ColumnType::kBytes, "Cannot coerce column of type `Str` to `Bytes`"},
      {"i64 to date", i64s({1}), ColumnType::kDateTime, "Cannot coerce column of type `I64` to `DateTime`"},
  };
  for (const Case& c : cases) expect_invalid_input(columnar_merge::convert_column(c.column, c.to), c.message, c.name);
}

TEST(ConvertColumnTest, ConvertedValuesKeepTheirNumber) {
  // Conversion reaches one number further than the choice of type: 2^63 - 1 converts to I64 here,
  // although merged_numerical_type would not choose I64 for a column that contains it. Such a
  // conversion is therefore possible when I64 is required by the caller.
  auto converted = columnar_merge::convert_column(u64s({0, kI64Max}), ColumnType::kI64);
  ASSERT_TRUE(converted.ok());
  ASSERT_EQ(converted->type, ColumnType::kI64);
  EXPECT_EQ(converted->get<Column<int64_t>>()->values->get_val(1), INT64_MAX);

  converted = columnar_merge::convert_column(i64s({0, 7}), ColumnType::kU64);
  ASSERT_TRUE(converted.ok());
  EXPECT_EQ(converted->get<Column<uint64_t>>()->values->get_val(1), 7u);

  converted = columnar_merge::convert_column(i64s({-3}), ColumnType::kF64);
  ASSERT_TRUE(converted.ok());
  EXPECT_EQ(converted->get<Column<double>>()->values->get_val(0), -3.0);

  // 2^63 is a power of two, so a double holds it exactly and the comparison below needs no
  // tolerance.
  converted = columnar_merge::convert_column(u64s({kI64Max + 1}), ColumnType::kF64);
  ASSERT_TRUE(converted.ok());
  EXPECT_EQ(converted->get<Column<double>>()->values->get_val(0), 9223372036854775808.0);
}

// ---- dictionaries ----

// A str column over `terms` (sorted) whose rows hold the given ordinals.
BytesColumn bytes_column(const std::vector<std::string>& terms, ColumnCardinality cardinality,
                         const Rows<uint64_t>& ords) {
  // Builds the column as it lies in a file: the dictionary, then the column of ordinals, then the
  // length of the dictionary in 4 bytes. The length comes last so that the opener can find where
  // the two parts divide.
  auto table = std::make_shared<Bytes>();
  {
    // The terms must be given in ascending order, as a sorted table takes them; an ordinal is
    // simply a term's position in that order. The writer and `table` share one buffer.
    VoidSSTableWriter writer{WritePtr(std::make_unique<VecWriter>(table))};
    for (const auto& t : terms) EXPECT_TRUE(writer.insert(t).ok());
    // Finishing hands back the output, which must be flushed before `table` is copied below.
    // Without that, bytes still held by the output would be absent from the column.
    auto finished = std::move(writer).finish();
    EXPECT_TRUE(finished.ok() && finished->flush().ok());
  }
  Bytes column = *table;
  const Bytes ord_column = columnar_testing::numerical_column(cardinality, ords);
  column.insert(column.end(), ord_column.begin(), ord_column.end());
  put_le(column, table->size(), 4);
  auto opened = BytesColumn::open(OwnedBytes::from_vec(column), 2);
  EXPECT_TRUE(opened.ok()) << (opened.ok() ? "" : opened.error().to_string());
  return std::move(opened).value();
}

std::vector<std::string> dictionary_terms(const Bytes& bytes) {
  // Reads the dictionary back through its own stream, so the result has the terms in stored order
  // and each term's index is its ordinal. Keys are copied out, because the stream moves on to the
  // next one.
  auto dictionary = SSTableDictionary::open(FileSlice::from_bytes(OwnedBytes::from_vec(bytes)));
  EXPECT_TRUE(dictionary.ok());
  auto stream = dictionary->stream<VoidValueReader>();
  EXPECT_TRUE(stream.ok());
  std::vector<std::string> terms;
  while (stream->advance()) terms.emplace_back(stream->key().begin(), stream->key().end());
  return terms;
}

// `max` is the segment's row count, so the rows given must lie below it. Rows left out count as
// deleted.
BitSet live_set(uint32_t max, std::vector<uint32_t> rows) {
  BitSet set = BitSet::with_max_value(max);
  for (const uint32_t r : rows) set.insert(r);
  return set;
}

TEST(MergeDictionariesTest, StackedKeepsEveryTermOnce) {
  const BytesColumn a = bytes_column({"apple", "cherry", "date"}, ColumnCardinality::kFull, {{0}, {1}});  // date unused
  const BytesColumn b = bytes_column({"banana", "cherry"}, ColumnCardinality::kFull, {{0}, {1}, {1}});
  OrdinalRemap remap;
  Bytes out;
  ByteSink sink(out);
  // The plan lists where each input ends in the merged row order: the first covers rows 0 and 1,
  // the second is empty because it ends at 2 again, and the third has the three rows up to 5. The
  // null column must still receive a remap table, or the tables would no longer line up with the
  // inputs.
  auto len = columnar_merge::merge_dictionaries({&a, nullptr, &b}, MergeRowPlan::stacked({2, 2, 5}), remap, sink);
  ASSERT_TRUE(len.ok());
  EXPECT_EQ(*len, out.size());
  EXPECT_EQ(dictionary_terms(out), (std::vector<std::string>{"apple", "banana", "cherry", "date"}));
  ASSERT_EQ(remap.tables.size(), 3u);
  // "apple", "cherry" and "date" move from 0, 1, 2 to 0, 2, 3, because "banana" from the other
  // input takes 1. "cherry" is in both dictionaries and must map to 2 from either side.
  EXPECT_EQ(remap.tables[0], (std::vector<uint64_t>{0, 2, 3}));
  EXPECT_TRUE(remap.tables[1].empty());
  EXPECT_EQ(remap.tables[2], (std::vector<uint64_t>{1, 2}));
}

TEST(MergeDictionariesTest, ShuffledDropsTermsOnlyDeletedRowsUse) {
  // banana: only a deleted row of an input with deletions; lime likewise;
  // grape: unused, but its input has no deletions; cherry: deleted in c, live in a.
  const BytesColumn a = bytes_column({"apple", "banana", "cherry", "date"}, ColumnCardinality::kMultivalued,
                                     {{0}, {1}, {2, 3}});
  const BytesColumn b = bytes_column({"fig", "grape"}, ColumnCardinality::kFull, {{0}});
  const BytesColumn c = bytes_column({"cherry", "kiwi", "lime"}, ColumnCardinality::kMultivalued, {{0, 2}, {1}});
  std::vector<std::optional<BitSet>> live;
  live.emplace_back(live_set(3, {0, 2}));
  // No live set means the input has no deletions, so its terms are kept without asking whether a
  // row uses them.
  live.emplace_back();
  live.emplace_back(live_set(2, {1}));
  const MergeRowPlan plan = MergeRowPlan::shuffled({{0, 0}, {0, 2}, {1, 0}, {2, 1}}, std::move(live));
  OrdinalRemap remap;
  Bytes out;
  ByteSink sink(out);
  ASSERT_TRUE(columnar_merge::merge_dictionaries({&a, &b, &c}, plan, remap, sink).ok());
  EXPECT_EQ(dictionary_terms(out), (std::vector<std::string>{"apple", "cherry", "date", "fig", "grape", "kiwi"}));
  // The entries of "banana" and "lime" are left unchecked, since the term is dropped and no merged
  // row can refer to it. The second input loses no term, so its table can be compared as a whole.
  EXPECT_EQ(remap.tables[0][0], 0u);
  EXPECT_EQ(remap.tables[0][2], 1u);
  EXPECT_EQ(remap.tables[0][3], 2u);
  EXPECT_EQ(remap.tables[1], (std::vector<uint64_t>{3, 4}));
  // "cherry" gets a valid ordinal here too, although the row that used it in this input is
  // deleted: the term survives through the first input.
  EXPECT_EQ(remap.tables[2][0], 1u);
  EXPECT_EQ(remap.tables[2][1], 5u);
}

// ---- whole files ----

std::shared_ptr<Bytes> serialize(ColumnarWriter writer, uint32_t num_rows) {
  // The writer is used up by the call. The row count is passed separately, because rows at the end
  // may have no value in any column and would otherwise go unnoticed.
  auto bytes = std::make_shared<Bytes>();
  WritePtr out(std::make_unique<VecWriter>(bytes));
  auto written = std::move(writer).serialize(num_rows, out);
  EXPECT_TRUE(written.ok()) << written.error().to_string();
  return bytes;
}

ColumnarReader open_reader(const Bytes& bytes) {
  // The argument may be a temporary, as in open_reader(*serialize(...)), so the reader gets its
  // own copy of the bytes and does not depend on the caller's buffer.
  auto reader = ColumnarReader::open(FileSlice::from_bytes(OwnedBytes::from_vec(bytes)));
  EXPECT_TRUE(reader.ok()) << reader.error().to_string();
  return std::move(reader).value();
}

struct MergeOutcome {
  Result<void> result;
  Bytes bytes;
};

// Runs one merge into memory and returns the outcome with the bytes, leaving the judgement to the
// test. After a failed merge the bytes may be just the beginning of a file and mean nothing.
MergeOutcome merge(const std::vector<const ColumnarReader*>& readers, const MergeRowPlan& plan,
                   const std::vector<std::pair<std::string, ColumnType>>& required = {},
                   size_t spill_bytes = columnar_merge::kMergeSpillBytes) {
  auto bytes = std::make_shared<Bytes>();
  Result<void> result;
  {
    // The output lives in an inner scope so that it is flushed and gone before the buffer is
    // copied into the result.
    WritePtr out(std::make_unique<VecWriter>(bytes));
    result = columnar_merge::merge_fast_fields(readers, required, plan, out, spill_bytes);
    if (result.ok()) {
      EXPECT_TRUE(out.flush().ok());
    }
  }
  return {std::move(result), *bytes};
}

MergeRowPlan stacked_plan_of(const std::vector<const ColumnarReader*>& readers) {
  // Takes the offsets from the files themselves, so this plan agrees with the row counts they
  // declare. The test of disagreeing row counts builds its plans by hand for that reason.
  return MergeRowPlan::stacked(columnar_merge::stacked_row_offsets(readers));
}

TEST(MergeFastFieldsTest, NoInputsGiveAnEmptyFile) {
  const MergeOutcome merged = merge({}, MergeRowPlan::stacked({}));
  ASSERT_TRUE(merged.result.ok());
  // A merge of nothing still writes a complete file, the same one a writer without any records
  // would write, and it must open.
  EXPECT_EQ(merged.bytes, *serialize(ColumnarWriter(), 0));
  const ColumnarReader reader = open_reader(merged.bytes);
  EXPECT_EQ(reader.num_rows(), 0u);
  EXPECT_EQ(reader.num_columns(), 0u);
}

TEST(MergeFastFieldsTest, OneNameInTwoCategoriesGivesTwoColumns) {
  ColumnarWriter w0;
  ASSERT_TRUE(w0.record_numerical(0, "x", NumericalValue::i64(-4)).ok());
  w0.record_str(1, "x", "hello");
  ColumnarWriter w1;
  ASSERT_TRUE(w1.record_numerical(0, "x", NumericalValue::u64(9)).ok());
  const ColumnarReader r0 = open_reader(*serialize(std::move(w0), 2));
  const ColumnarReader r1 = open_reader(*serialize(std::move(w1), 1));
  // Columns are grouped by name and category, so the number and the string under "x" stay apart.
  // The 9 was recorded as U64 but fits I64, so the fresh file already stores it that way and the
  // group needs no wider type.
  const MergeOutcome merged = merge({&r0, &r1}, stacked_plan_of({&r0, &r1}));
  ASSERT_TRUE(merged.result.ok()) << merged.result.error().to_string();
  const ColumnarReader reader = open_reader(merged.bytes);
  auto columns = reader.list_columns();
  ASSERT_TRUE(columns.ok());
  ASSERT_EQ(columns->size(), 2u);
  EXPECT_EQ(columns->at(0).first, "x");
  EXPECT_EQ(columns->at(0).second.column_type(), ColumnType::kI64);
  EXPECT_EQ(columns->at(1).first, "x");
  EXPECT_EQ(columns->at(1).second.column_type(), ColumnType::kStr);
  auto numbers = columns->at(0).second.open();
  ASSERT_TRUE(numbers.ok());
  const auto* i64 = numbers->get<Column<int64_t>>();
  ASSERT_NE(i64, nullptr);
  EXPECT_EQ(i64->first(0), -4);
  // Row 1 has only the string "hello", so the numerical column is empty there. The second file's
  // row 0 becomes row 2, as the first file has two rows.
  EXPECT_EQ(i64->first(1), std::nullopt);
  EXPECT_EQ(i64->first(2), 9);
}

TEST(MergeFastFieldsTest, RequiredColumnsAndDroppedColumns) {
  ColumnarWriter w0;
  w0.force_column_type("never", ColumnType::kU64, false);  // no value at all
  ASSERT_TRUE(w0.record_numerical(0, "gone", NumericalValue::u64(3)).ok());
  ASSERT_TRUE(w0.record_numerical(1, "kept", NumericalValue::u64(4)).ok());
  const ColumnarReader r0 = open_reader(*serialize(std::move(w0), 2));
  std::vector<std::optional<BitSet>> live;
  live.emplace_back(live_set(2, {1}));  // the only row of "gone" is deleted
  // Only row 1 survives and becomes row 0 of the merged segment. That leaves "gone" without a
  // value, while "kept" still has its 4.
  const MergeRowPlan plan = MergeRowPlan::shuffled({{0, 1}}, std::move(live));

  const MergeOutcome merged = merge({&r0}, plan, {{"gone", ColumnType::kU64}, {"wanted", ColumnType::kDateTime}});
  ASSERT_TRUE(merged.result.ok()) << merged.result.error().to_string();
  const ColumnarReader reader = open_reader(merged.bytes);
  EXPECT_EQ(reader.num_rows(), 1u);
  auto columns = reader.list_columns();
  ASSERT_TRUE(columns.ok());
  std::vector<std::pair<std::string, ColumnType>> keys;
  for (const auto& [name, handle] : *columns) keys.emplace_back(name, handle.column_type());
  // "gone" and "wanted" exist because they are required, the first with its required U64. "kept"
  // comes out as I64, since 4 fits it and nothing asks for another type. "never" has no value and
  // is not required, so it is absent.
  EXPECT_EQ(keys, (std::vector<std::pair<std::string, ColumnType>>{
                      {"gone", ColumnType::kU64}, {"kept", ColumnType::kI64}, {"wanted", ColumnType::kDateTime}}));
  // A required column without values: an optional index without rows.
  auto gone = columns->at(0).second.open();
  ASSERT_TRUE(gone.ok());
  EXPECT_EQ(gone->get<Column<uint64_t>>()->values->num_vals(), 0u);
  EXPECT_EQ(gone->column_index().cardinality(), ColumnCardinality::kOptional);
  auto column_bytes = columns->at(2).second.file_slice().read_bytes();
  ASSERT_TRUE(column_bytes.ok());
  // Cardinality byte 1 for optional, then one row in the segment, then no blocks. A column that no
  // input has at all must get the same index as one whose values were deleted.
  const Bytes index_head = concat({{1}, vint(1), {0, 0}});
  EXPECT_TRUE(std::equal(index_head.begin(), index_head.end(), column_bytes->data()));

  // Without deletions and without requirement, the value-less column is
  // dropped all the same.
  const MergeOutcome stacked = merge({&r0}, stacked_plan_of({&r0}));
  ASSERT_TRUE(stacked.result.ok());
  auto never = open_reader(stacked.bytes).read_columns("never");
  ASSERT_TRUE(never.ok());
  EXPECT_TRUE(never->empty());
}

TEST(MergeFastFieldsTest, RequiredTypeThatInputsCannotTake) {
  ColumnarWriter w0;
  ASSERT_TRUE(w0.record_numerical(0, "n", NumericalValue::i64(-2)).ok());
  const ColumnarReader r0 = open_reader(*serialize(std::move(w0), 1));
  // The requirement overrides the type the values would lead to, and -2 has no U64 form. The empty
  // message is the one convert_column gives, passed on unchanged.
  const MergeOutcome merged = merge({&r0}, stacked_plan_of({&r0}), {{"n", ColumnType::kU64}});
  ASSERT_FALSE(merged.result.ok());
  ASSERT_EQ(merged.result.error().kind(), QuillonError::Kind::kIoError);
  const SharedIoError* io = merged.result.error().io_error();
  ASSERT_TRUE(io != nullptr && *io != nullptr);
  EXPECT_EQ((*io)->kind(), IoErrorKind::kInvalidInput);
  EXPECT_EQ((*io)->message(), "");

  // I64 and U64 belong to the same category, so the two requirements contend for a single column.
  // The test asks just that the merge fails, not with which error.
  const MergeOutcome conflict = merge({&r0}, stacked_plan_of({&r0}), {{"n", ColumnType::kU64}, {"n", ColumnType::kI64}});
  ASSERT_FALSE(conflict.result.ok());
}

TEST(MergeFastFieldsTest, OlderFormatInputsMergeIntoTheCurrentFormat) {
  using columnar_testing::NamedColumn;
  const Rows<uint64_t> old_rows = {{1, 2}, {}, {3}, {}};
  const ColumnarReader r0 = open_reader(columnar_testing::columnar_file(
      {NamedColumn{"m", ColumnType::kU64, columnar_testing::v1_multivalued_column(old_rows)}}, 4, 1));
  ColumnarWriter w1;
  ASSERT_TRUE(w1.record_numerical(0, "m", NumericalValue::u64(9)).ok());
  const ColumnarReader r1 = open_reader(*serialize(std::move(w1), 2));
  struct Case {
    std::string name;
    bool shuffled;
    Rows<int64_t> expected;
  };
  const std::vector<Case> cases = {
      {"stacked", false, {{1, 2}, {}, {3}, {}, {9}, {}}},
      {"rows 0 and 1 deleted", true, {{3}, {}, {9}, {}}},
  };
  for (const Case& c : cases) {
    // Starts from the plan without deletions and replaces it where the case has them. In a
    // shuffled plan the position of an entry is the new row number: old row 2 becomes row 0, and
    // the first row of the second file becomes row 2.
    MergeRowPlan plan = stacked_plan_of({&r0, &r1});
    if (c.shuffled) {
      std::vector<std::optional<BitSet>> live;
      live.emplace_back(live_set(4, {2, 3}));
      live.emplace_back();
      plan = MergeRowPlan::shuffled({{0, 2}, {0, 3}, {1, 0}, {1, 1}}, std::move(live));
    }
    const MergeOutcome merged = merge({&r0, &r1}, plan);
    ASSERT_TRUE(merged.result.ok()) << c.name << ": " << merged.result.error().to_string();
    const ColumnarReader reader = open_reader(merged.bytes);
    EXPECT_EQ(reader.format_version(), 2u);
    auto handles = reader.read_columns("m");
    ASSERT_TRUE(handles.ok() && handles->size() == 1) << c.name;
    auto column = handles->at(0).open();
    ASSERT_TRUE(column.ok()) << c.name;
    // The fresh segment stores its 9 as I64, which the old U64 column fits.
    const auto* i64 = column->get<Column<int64_t>>();
    ASSERT_NE(i64, nullptr) << c.name;
    // The one deleted multi-value row leaves rows of at most one value.
    EXPECT_EQ(i64->index.cardinality(),
              c.shuffled ? ColumnCardinality::kOptional : ColumnCardinality::kMultivalued)
        << c.name;
    // One list per merged row, including rows without values, so that a value attached to the
    // wrong row shows up as well as a lost one.
    Rows<int64_t> got(reader.num_rows());
    for (uint32_t r = 0; r < reader.num_rows(); ++r) i64->values_for_doc(r, got[r]);
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

TEST(MergeFastFieldsTest, DamagedInputsAreDataCorruption) {
  using columnar_testing::NamedColumn;
  // Multivalued start offsets 0, 3, 2, 3: opening accepts the total, the
  // merge must not read past the values for row 0.
  Bytes backwards_index = {2};
  {
    Bytes optional;
    optional_index::serialize_optional_index(OptionalIndexInput{std::vector<uint32_t>{0, 1, 2}, 3}, optional);
    backwards_index.insert(backwards_index.end(), optional.begin(), optional.end());
    const Bytes starts = columnar_testing::u64_values_bytes({0, 3, 2, 3}, kStartOffsetCodecs);
    backwards_index.insert(backwards_index.end(), starts.begin(), starts.end());
    put_le(backwards_index, optional.size(), 4);
  }
  const std::vector<std::pair<std::string, Bytes>> cases = {
      {"full column shorter than its segment",
       columnar_testing::columnar_file(
           {NamedColumn{"a", ColumnType::kU64, columnar_testing::numerical_column(ColumnCardinality::kFull, {{1}, {2}})}},
           5)},
      {"optional column of other rows",
       columnar_testing::columnar_file(
           {NamedColumn{"a", ColumnType::kU64,
                        columnar_testing::numerical_column(ColumnCardinality::kOptional, {{1}, {}, {}, {}})}},
           2)},
      {"start offsets falling back",
       columnar_testing::columnar_file(
           {NamedColumn{"a", ColumnType::kU64,
                        columnar_testing::assemble_column(backwards_index,
                                                          columnar_testing::u64_values_bytes({1, 2, 3}))}},
           3)},
  };
  // Each file must open without complaint, so that the refusal comes from the merge and not from
  // the reader.
  for (const auto& [name, file] : cases) {
    const ColumnarReader reader = open_reader(file);
    for (const bool shuffled : {false, true}) {
      std::vector<std::optional<BitSet>> live;
      // Row 0 exists in each of the files, so the shuffled plan itself is in order and the error
      // has to come from the column. The live set goes unused when the stacked plan is chosen.
      live.emplace_back(live_set(reader.num_rows(), {0}));
      const MergeRowPlan plan =
          shuffled ? MergeRowPlan::shuffled({{0, 0}}, std::move(live)) : stacked_plan_of({&reader});
      const MergeOutcome merged = merge({&reader}, plan);
      ASSERT_FALSE(merged.result.ok()) << name;
      EXPECT_EQ(merged.result.error().kind(), QuillonError::Kind::kDataCorruption) << name;
    }
  }
}

// The plan follows the segments' metadata; a ".fast" file whose row count
// disagrees with it is damaged, not a reason to stop the merging thread.
TEST(MergeFastFieldsTest, FileRowCountThatDisagreesWithThePlanIsDataCorruption) {
  ColumnarWriter writer;
  for (uint32_t row = 0; row < 3; ++row) ASSERT_TRUE(writer.record_numerical(row, "a", NumericalValue::u64(row)).ok());
  const auto file = serialize(std::move(writer), 3);
  const ColumnarReader reader = open_reader(*file);
  std::vector<std::optional<BitSet>> live;
  // The file has rows 0 to 2 while the plan believes in 5, so row 4 points past its end. Row 0 is
  // valid, which means that one good entry must not hide the bad one.
  live.emplace_back(live_set(5, {0, 4}));
  const std::vector<std::pair<std::string, MergeRowPlan>> plans = {
      {"stacked plan of 5 rows", MergeRowPlan::stacked({5})},
      {"shuffled plan naming row 4", MergeRowPlan::shuffled({{0, 0}, {0, 4}}, std::move(live))},
  };
  for (const auto& [name, plan] : plans) {
    const MergeOutcome merged = merge({&reader}, plan);
    ASSERT_FALSE(merged.result.ok()) << name;
    EXPECT_EQ(merged.result.error().kind(), QuillonError::Kind::kDataCorruption) << name;
  }
}

class FailingWrite final : public TerminatingWrite {
 public:
  // Only writing fails; flushing and terminating succeed. An error that reaches the caller must
  // therefore come from a write.
  Result<size_t, IoError> write(std::span<const uint8_t>) override { return IoError::from_os(28); }
  Result<void, IoError> flush() override { return {}; }
  Result<void, IoError> terminate_ref() override { return {}; }
};

// Records the largest single write it receives.
class LargestWrite final : public TerminatingWrite {
 public:
  // Accepts the whole span and keeps only its size, so the test can judge how the bytes were
  // divided without storing them.
  Result<size_t, IoError> write(std::span<const uint8_t> bytes) override {
    largest = std::max(largest, bytes.size());
    total += bytes.size();
    return bytes.size();
  }
  Result<void, IoError> flush() override { return {}; }
  Result<void, IoError> terminate_ref() override { return {}; }
  size_t largest = 0;
  size_t total = 0;
};

// Mend: the merge hands its bytes to the output as it makes them, so what
// it holds does not grow with its largest column: no write carries much more
// than the spill size, for columns of every kind many times larger.
TEST(MergeFastFieldsTest, LargeColumnsLeaveInSpillSizedWrites) {
  // Enough rows for more than one block of 65536 in the optional index, and for columns many times
  // the spill size: "num" alone has 120000 random 64-bit values, or about 960000 bytes before
  // packing.
  constexpr uint32_t kRows = 120'000;
  ColumnarWriter w0;
  std::mt19937_64 rng(3);
  for (uint32_t r = 0; r < kRows; ++r) {
    ASSERT_TRUE(w0.record_numerical(r, "num", NumericalValue::u64(rng())).ok());
    w0.record_str(r, "term", "term" + std::to_string(rng() % 60'000));
    // Two rows in three have a date, about 43700 in a full block, well above the 5120 where blocks
    // become dense. The shift keeps the timestamp non-negative in an int64_t.
    if (r % 3 != 0) w0.record_datetime(r, "when", DateTime::from_timestamp_nanos(static_cast<int64_t>(rng() >> 2)));
    Ipv6Addr ip{};
    for (auto& b : ip) b = static_cast<uint8_t>(rng());
    w0.record_ip_addr(r, "addr", ip);
    // Rows get 0, 1 or 2 values in turn, which makes the column multivalued and brings its start
    // offsets into the measurement.
    for (uint32_t k = 0; k < r % 3; ++k) ASSERT_TRUE(w0.record_numerical(r, "multi", NumericalValue::i64(-static_cast<int64_t>(rng() % 1000))).ok());
  }
  const ColumnarReader r0 = open_reader(*serialize(std::move(w0), kRows));
  // The output takes ownership, and this pointer is kept just to read the counts afterwards. It is
  // valid only while `out` lives.
  auto* sink = new LargestWrite;
  WritePtr out{std::unique_ptr<TerminatingWrite>(sink)};
  ASSERT_TRUE(columnar_merge::merge_fast_fields({&r0}, {}, stacked_plan_of({&r0}), out).ok());
  ASSERT_TRUE(out.flush().ok());
  // Guards the check below: were the whole file small, a merge that gathered everything first
  // would pass it too. 20 * 65536 is 1310720 bytes.
  EXPECT_GT(sink->total, 20 * columnar_merge::kMergeSpillBytes);
  // A spill carries what gathered since the last one: the spill size plus at
  // most one step of a serialiser (a dense block of an optional index is the
  // largest, 10,240 bytes).
  EXPECT_LT(sink->largest, columnar_merge::kMergeSpillBytes + 16 * 1024);
}

TEST(MergeFastFieldsTest, OutputErrorsAreReturned) {
  ColumnarWriter w0;
  for (uint32_t r = 0; r < 5000; ++r) w0.record_str(r, "s", "term" + std::to_string(r));
  const ColumnarReader r0 = open_reader(*serialize(std::move(w0), 5000));
  WritePtr out(std::make_unique<FailingWrite>());
  // The output is not flushed here, so the error must surface from the merge itself. The 5000
  // distinct terms give it something to write early on.
  const Result<void> result = columnar_merge::merge_fast_fields({&r0}, {}, stacked_plan_of({&r0}), out);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind(), QuillonError::Kind::kIoError);
}

// ---- random segments against a model ----

enum class Kind { kNum, kBool, kDate, kIp, kStr, kBytes };

struct ColumnDef {
  std::string name;
  Kind kind;
};

// The position in this list identifies a column throughout the random tests: Segment::columns and
// the merged rows are indexed by it. "mix" appears twice, as number and as string, so that one
// name regularly leads to two columns.
const std::vector<ColumnDef>& column_defs() {
  static const std::vector<ColumnDef> defs = {
      {"num", Kind::kNum},    {"mix", Kind::kNum},  {"mix", Kind::kStr},   {"flag", Kind::kBool},
      {"when", Kind::kDate},  {"addr", Kind::kIp},  {"tag", Kind::kStr},   {"blob", Kind::kBytes},
  };
  return defs;
}

ColumnTypeCategory category_of(Kind kind) {
  switch (kind) {
    case Kind::kNum:
      return ColumnTypeCategory::kNumerical;
    case Kind::kBool:
      return ColumnTypeCategory::kBool;
    case Kind::kDate:
      return ColumnTypeCategory::kDateTime;
    case Kind::kIp:
      return ColumnTypeCategory::kIpAddr;
    case Kind::kStr:
      return ColumnTypeCategory::kStr;
    case Kind::kBytes:
      return ColumnTypeCategory::kBytes;
  }
  // Not reached for the kinds listed above; it gives the function a value on every path.
  return ColumnTypeCategory::kNumerical;
}

using Val = std::variant<NumericalValue, bool, int64_t, Ipv6Addr, std::string>;
using Cells = std::vector<std::vector<Val>>;  // per row

// columns[d][r] holds the values of row r in column d, and an empty list means no value. Without
// `live` the segment has no deletions, which differs from a set in which each row is still alive:
// both keep all rows, but they reach the merge by different inputs.
struct Segment {
  uint32_t num_rows = 0;
  std::vector<Cells> columns;  // per column def
  std::optional<std::vector<bool>> live;
};

void record(ColumnarWriter& writer, uint32_t row, const ColumnDef& def, const Val& v) {
  // The value must hold the type that belongs to the kind, since std::get throws on any other.
  // random_value makes them in matching pairs.
  switch (def.kind) {
    case Kind::kNum:
      ASSERT_TRUE(writer.record_numerical(row, def.name, std::get<NumericalValue>(v)).ok());
      break;
    case Kind::kBool:
      writer.record_bool(row, def.name, std::get<bool>(v));
      break;
    case Kind::kDate:
      writer.record_datetime(row, def.name, DateTime::from_timestamp_nanos(std::get<int64_t>(v)));
      break;
    case Kind::kIp:
      writer.record_ip_addr(row, def.name, std::get<Ipv6Addr>(v));
      break;
    case Kind::kStr:
      writer.record_str(row, def.name, std::get<std::string>(v));
      break;
    case Kind::kBytes: {
      const std::string& s = std::get<std::string>(v);
      // Passes pointer and length, because the terms of this kind may contain a zero byte.
      writer.record_bytes(row, def.name, {reinterpret_cast<const uint8_t*>(s.data()), s.size()});
      break;
    }
  }
}

// Records row by row in ascending order, and a row's values in the order of its list. It writes
// the input segments and also the fresh file that the merged one is compared with, so both sides
// go through the same writer.
std::shared_ptr<Bytes> write_rows(const std::vector<Cells>& columns, uint32_t num_rows) {
  ColumnarWriter writer;
  const auto& defs = column_defs();
  for (uint32_t r = 0; r < num_rows; ++r) {
    for (size_t d = 0; d < defs.size(); ++d) {
      for (const Val& v : columns[d][r]) record(writer, r, defs[d], v);
    }
  }
  return serialize(std::move(writer), num_rows);
}

// `domain` matters for numbers alone, where it picks the range; `segment` matters for terms alone,
// where it makes some of them belong to one input.
Val random_value(Kind kind, int domain, size_t segment, std::mt19937_64& rng) {
  switch (kind) {
    case Kind::kNum:
      switch (domain) {
        case 0:  // small, non-negative, recorded either way
          return rng() % 2 ? NumericalValue::i64(static_cast<int64_t>(rng() % 1000))
                           : NumericalValue::u64(rng() % 1000);
        case 1:
          // The cast comes before the subtraction, so the result runs from -1000 to 999 instead of
          // wrapping round as an unsigned number.
          return NumericalValue::i64(static_cast<int64_t>(rng() % 2000) - 1000);
        case 2:
          // One value in three lies between 2^63 - 3 and 2^63 + 1, on both sides of the point
          // where a U64 column no longer fits I64. The others are small, so some columns stay
          // below it.
          return NumericalValue::u64(rng() % 3 == 0 ? kI64Max - 2 + rng() % 5 : rng() % 100000);
        default:
          // Multiples of a quarter from -500 to 499.75 are exact in a double, so they can be
          // compared without tolerance.
          return NumericalValue::f64(static_cast<double>(static_cast<int64_t>(rng() % 4000) - 2000) / 4.0);
      }
    case Kind::kBool:
      return rng() % 2 == 0;
    case Kind::kDate:
      return static_cast<int64_t>(rng() % 2000000000000ULL) - 1000000000000LL;
    case Kind::kIp: {
      Ipv6Addr ip{};
      // Bytes 10 and 11 set to 0xFF give the IPv4-mapped form. Three in four addresses are
      // 10.0.0.x with x below 40 and so repeat often; the rest overwrite all 16 bytes with random
      // ones, which spreads the distinct values far apart.
      ip[10] = 0xFF;
      ip[11] = 0xFF;
      const uint64_t pick = rng();
      if (pick % 4 == 0) {
        for (auto& b : ip) b = static_cast<uint8_t>(rng());
      } else {
        ip[12] = 10;
        ip[15] = static_cast<uint8_t>(pick % 40);
      }
      return ip;
    }
    case Kind::kStr:
    case Kind::kBytes: {
      // Shared terms, and terms of one segment only (some used only by
      // rows that get deleted).
      if (rng() % 4 == 0) return "s" + std::to_string(segment) + "_" + std::to_string(rng() % 500);
      std::string term = "t" + std::to_string(rng() % 40);
      // A zero byte and 0xFF test that terms are handled by length and as raw bytes. The zero
      // needs a counted string, because a literal would end at it.
      if (kind == Kind::kBytes) term += std::string(1, '\0') + "\xff";
      return term;
    }
  }
  return false;
}

Segment random_segment(size_t index, std::mt19937_64& rng, bool with_deletions) {
  Segment seg;
  // Sizes range from empty segments to 49999 rows. Two or three large inputs together pass row
  // 65536, so the merged index needs a second block although no input had one.
  const uint64_t size_pick = rng() % 6;
  seg.num_rows = static_cast<uint32_t>(size_pick == 0   ? rng() % 4
                                       : size_pick <= 2 ? 100 + rng() % 3000
                                       : size_pick <= 4 ? 30000 + rng() % 20000
                                                        : 1 + rng() % 60);
  for (const ColumnDef& def : column_defs()) {
    Cells cells(seg.num_rows);
    const uint64_t shape = rng() % 6;  // absent, full, sparse, dense, multi, multi mostly single
    // Drawn once per column and segment, so the inputs of one numerical column often differ in
    // type and the merge has to convert them.
    const int domain = static_cast<int>(rng() % 4);
    for (auto& row : cells) {
      uint32_t n = 0;
      // Shape 0 has no case, so `n` stays 0 and the column is absent from this segment. Shape 5 is
      // almost full: a few rows with two values make it multivalued, and deleting those can turn
      // it into a simpler kind.
      switch (shape) {
        case 1:
          n = 1;
          break;
        case 2:
          n = rng() % 100 == 0 ? 1 : 0;
          break;
        case 3:
          n = rng() % 2;
          break;
        case 4:
          n = static_cast<uint32_t>(rng() % 4);
          break;
        case 5:
          n = rng() % 200 == 0 ? 2 : 1;
          break;
      }
      for (uint32_t k = 0; k < n; ++k) row.push_back(random_value(def.kind, domain, index, rng));
    }
    seg.columns.push_back(std::move(cells));
  }
  if (with_deletions && rng() % 3 != 0) {
    // At 0 no row survives, and at 100 all do while the live set is still present. Both ends are
    // worth having, since an input may vanish or lose nothing.
    const uint64_t keep_percent = std::vector<uint64_t>{0, 10, 50, 90, 100}[rng() % 5];
    seg.live.emplace(seg.num_rows);
    for (uint32_t r = 0; r < seg.num_rows; ++r) (*seg.live)[r] = rng() % 100 < keep_percent;
  }
  return seg;
}

// The type a fresh writer stores numerical values under.
ColumnType stored_type(const std::vector<const NumericalValue*>& values) {
  // Starts from the narrowest choice, so an empty list gives I64. The limit is strict, as in the
  // merge: an unsigned 2^63 - 1 leads to U64. A single double rules out both integer types.
  bool fits_i64 = true;
  bool fits_u64 = true;
  for (const NumericalValue* v : values) {
    if (const auto* i = std::get_if<int64_t>(&v->value)) {
      fits_u64 = fits_u64 && *i >= 0;
    } else if (const auto* u = std::get_if<uint64_t>(&v->value)) {
      fits_i64 = fits_i64 && *u < kI64Max;
    } else {
      fits_i64 = fits_u64 = false;
    }
  }
  return fits_i64 ? ColumnType::kI64 : fits_u64 ? ColumnType::kU64 : ColumnType::kF64;
}

// Large integers may be rounded by the cast. That is the expected result when a column becomes
// F64, so the model rounds in the same way.
double as_f64(const NumericalValue& v) {
  return std::visit([](auto x) { return static_cast<double>(x); }, v.value);
}
// Meant for values whose column is stored as I64, where the cast keeps the number. The same holds
// for as_u64 and U64 columns.
int64_t as_i64(const NumericalValue& v) {
  return std::visit([](auto x) { return static_cast<int64_t>(x); }, v.value);
}
uint64_t as_u64(const NumericalValue& v) {
  return std::visit([](auto x) { return static_cast<uint64_t>(x); }, v.value);
}

// The merged type of a numerical column: the types and extremes the inputs
// stored it with, over all their values (deleted ones too), for the inputs
// that keep a value.
ColumnType expected_merged_type(const std::vector<Segment>& segments, size_t def, bool shuffled) {
  std::vector<ColumnType> types;
  bool fits_i64 = true;
  bool fits_u64 = true;
  for (const Segment& seg : segments) {
    std::vector<const NumericalValue*> values;
    // Two different questions are answered in one pass: whether the input takes part at all, which
    // depends on live rows, and which type it was stored with, which depends on all of them.
    bool live_value = false;
    for (uint32_t r = 0; r < seg.num_rows; ++r) {
      for (const Val& v : seg.columns[def][r]) values.push_back(&std::get<NumericalValue>(v));
      if (!seg.columns[def][r].empty() && (!shuffled || !seg.live || (*seg.live)[r])) live_value = true;
    }
    if (!live_value) continue;
    const ColumnType type = stored_type(values);
    types.push_back(type);
    // A column's stored type limits what it can rule out: an I64 column can only exclude U64 by a
    // negative value, a U64 column only I64 by a value of 2^63 - 1 or more, and an F64 column
    // excludes both.
    for (const NumericalValue* v : values) {
      if (type == ColumnType::kI64) fits_u64 = fits_u64 && as_i64(*v) >= 0;
      if (type == ColumnType::kU64) fits_i64 = fits_i64 && as_u64(*v) < kI64Max;
      if (type == ColumnType::kF64) fits_i64 = fits_u64 = false;
    }
  }
  // all_of is true for an empty list without calling the lambda, so front() is not touched there,
  // and the next line handles the empty case by itself.
  if (std::all_of(types.begin(), types.end(), [&](ColumnType t) { return t == types.front(); })) {
    return types.empty() ? ColumnType::kI64 : types.front();
  }
  return fits_i64 ? ColumnType::kI64 : fits_u64 ? ColumnType::kU64 : ColumnType::kF64;
}

template <class T, class Convert>
void check_typed(const DynamicColumn& column, const Cells& cells, Convert convert, const std::string& what) {
  // Yields null if the column holds another type, which would mean that its type tag and its
  // content disagree.
  const Column<T>* typed = column.get<Column<T>>();
  ASSERT_NE(typed, nullptr) << what;
  std::vector<T> got;
  for (uint32_t r = 0; r < cells.size(); ++r) {
    // The list is reused from row to row and must be emptied, or values of earlier rows would be
    // compared again. The order of values within a row counts as well.
    got.clear();
    typed->values_for_doc(r, got);
    std::vector<T> want;
    for (const Val& v : cells[r]) want.push_back(convert(v));
    ASSERT_EQ(got, want) << what << " row " << r;
  }
}

void check_column(const DynamicColumn& column, const ColumnDef& def, const Cells& cells, const std::string& what) {
  // Goes by the type the merge chose, not by the kind of the definition: one numerical column may
  // come back as any of three types, and the model's values are cast to whichever it is.
  switch (column.type) {
    case ColumnType::kI64:
      return check_typed<int64_t>(column, cells, [](const Val& v) { return as_i64(std::get<NumericalValue>(v)); }, what);
    case ColumnType::kU64:
      return check_typed<uint64_t>(column, cells, [](const Val& v) { return as_u64(std::get<NumericalValue>(v)); }, what);
    case ColumnType::kF64:
      return check_typed<double>(column, cells, [](const Val& v) { return as_f64(std::get<NumericalValue>(v)); }, what);
    case ColumnType::kBool:
      return check_typed<bool>(column, cells, [](const Val& v) { return std::get<bool>(v); }, what);
    case ColumnType::kDateTime:
      return check_typed<DateTime>(
          column, cells, [](const Val& v) { return DateTime::from_timestamp_nanos(std::get<int64_t>(v)); }, what);
    case ColumnType::kIpAddr:
      return check_typed<Ipv6Addr>(column, cells, [](const Val& v) { return std::get<Ipv6Addr>(v); }, what);
    case ColumnType::kStr:
    case ColumnType::kBytes: {
      const BytesColumn* bytes = column.get<BytesColumn>();
      ASSERT_NE(bytes, nullptr) << what;
      std::vector<uint64_t> ords;
      std::vector<uint8_t> term;
      for (uint32_t r = 0; r < cells.size(); ++r) {
        ords.clear();
        bytes->term_ords(r, ords);
        ASSERT_EQ(ords.size(), cells[r].size()) << what << " row " << r;
        for (size_t k = 0; k < ords.size(); ++k) {
          // Compares the terms and not the ordinals, since the model knows no ordinals. A wrong
          // remap entry shows up here as a different string, or as an ordinal the dictionary does
          // not have.
          auto found = bytes->ord_to_bytes(ords[k], term);
          ASSERT_TRUE(found.ok() && *found) << what << " row " << r;
          ASSERT_EQ(std::string(term.begin(), term.end()), std::get<std::string>(cells[r][k])) << what << " row " << r;
        }
      }
      return;
    }
  }
  (void)def;
}

void run_random_merge(uint64_t seed, bool shuffled) {
  // All random choices come from this one generator, so the seed in a failure message is enough to
  // build the same segments again.
  std::mt19937_64 rng(seed);
  const size_t num_segments = 1 + rng() % 3;
  std::vector<Segment> segments;
  for (size_t i = 0; i < num_segments; ++i) segments.push_back(random_segment(i, rng, shuffled));
  const auto& defs = column_defs();

  std::vector<std::shared_ptr<Bytes>> files;
  std::vector<ColumnarReader> readers;
  for (const Segment& seg : segments) files.push_back(write_rows(seg.columns, seg.num_rows));
  for (const auto& f : files) readers.push_back(open_reader(*f));
  std::vector<const ColumnarReader*> inputs;
  // Pointers are taken only after the last reader has been added, because a growing vector may
  // move its elements.
  for (const auto& r : readers) inputs.push_back(&r);

  // The merged rows.
  std::vector<Cells> merged_rows(defs.size());
  std::vector<SourceRow> sources;
  std::vector<std::optional<BitSet>> live_sets;
  for (uint32_t s = 0; s < segments.size(); ++s) {
    const Segment& seg = segments[s];
    std::optional<BitSet> set;
    if (shuffled && seg.live) set = BitSet::with_max_value(seg.num_rows);
    for (uint32_t r = 0; r < seg.num_rows; ++r) {
      // Deleted rows enter neither the plan nor the model. Survivors keep their order, segment
      // after segment, so these plans drop rows but do not interleave the inputs.
      if (shuffled && seg.live && !(*seg.live)[r]) continue;
      if (set) set->insert(r);
      sources.push_back({s, r});
      for (size_t d = 0; d < defs.size(); ++d) merged_rows[d].push_back(seg.columns[d][r]);
    }
    // Pushed for each segment, empty or not, so that the position in the list remains the input's
    // number.
    live_sets.push_back(std::move(set));
  }
  const auto num_rows = static_cast<uint32_t>(sources.size());
  const MergeRowPlan plan =
      shuffled ? MergeRowPlan::shuffled(sources, std::move(live_sets)) : stacked_plan_of(inputs);
  const std::string what = "seed " + std::to_string(seed) + (shuffled ? " shuffled" : " stacked");

  const MergeOutcome merged = merge(inputs, plan);
  ASSERT_TRUE(merged.result.ok()) << what << ": " << merged.result.error().to_string();
  const ColumnarReader reader = open_reader(merged.bytes);
  ASSERT_EQ(reader.num_rows(), num_rows) << what;
  // Handed on at every point it may leave, or only at the end, the file is
  // the same.
  for (const size_t spill_bytes : {size_t{1}, SIZE_MAX}) {
    const MergeOutcome again = merge(inputs, plan, {}, spill_bytes);
    ASSERT_TRUE(again.result.ok()) << what;
    EXPECT_TRUE(again.bytes == merged.bytes) << what << " spilling at " << spill_bytes;
  }

  bool types_as_fresh = true;
  size_t present_columns = 0;
  for (size_t d = 0; d < defs.size(); ++d) {
    const ColumnDef& def = defs[d];
    const Cells& cells = merged_rows[d];
    // Judged on the surviving rows: a column whose values were all deleted counts as absent, and
    // the merge must have dropped it.
    const bool present = std::any_of(cells.begin(), cells.end(), [](const auto& row) { return !row.empty(); });
    auto handles = reader.read_columns(def.name);
    ASSERT_TRUE(handles.ok()) << what;
    std::vector<DynamicColumnHandle> mine;
    for (const auto& h : *handles) {
      // The name alone is not enough for "mix", which can yield a numerical and a string column.
      if (column_type_category(h.column_type()) == category_of(def.kind)) mine.push_back(h);
    }
    ASSERT_EQ(mine.size(), present ? 1u : 0u) << what << " " << def.name;
    if (!present) continue;
    ++present_columns;
    if (def.kind == Kind::kNum) {
      const ColumnType expected = expected_merged_type(segments, d, shuffled);
      EXPECT_EQ(mine[0].column_type(), expected) << what << " " << def.name;
      std::vector<const NumericalValue*> values;
      for (const auto& row : cells) {
        for (const Val& v : row) values.push_back(&std::get<NumericalValue>(v));
      }
      // One column with a type other than the fresh writer's is enough to make the files differ,
      // so the flag stays false once it has fallen.
      types_as_fresh = types_as_fresh && stored_type(values) == expected;
    }
    auto column = mine[0].open();
    ASSERT_TRUE(column.ok()) << what << " " << def.name << ": " << column.error().to_string();
    check_column(*column, def, cells, what + " " + def.name);
  }
  auto all = reader.list_columns();
  ASSERT_TRUE(all.ok());
  // The loop above looks only for columns it knows, so the total catches any extra one the merge
  // might have written.
  EXPECT_EQ(all->size(), present_columns) << what;

  // Written fresh from the merged rows, the file is the same byte for byte.
  // Without deletions the merged numerical types always agree with the
  // fresh writer's; with deletions the merge also weighs the deleted values
  // (a deleted -1 keeps a column from U64), so identity holds only when
  // the types came out the same.
  if (!shuffled) {
    EXPECT_TRUE(types_as_fresh) << what;
  }
  if (types_as_fresh) {
    EXPECT_TRUE(merged.bytes == *write_rows(merged_rows, num_rows)) << what;
  }
}

TEST(MergeFastFieldsTest, RandomSegmentsStacked) {
  for (uint64_t seed = 1; seed <= 5; ++seed) {
    run_random_merge(seed, false);
    // A failed assertion returns from run_random_merge alone. Without this check the remaining
    // seeds would run on and bury the first failure.
    if (HasFatalFailure()) return;
  }
}

TEST(MergeFastFieldsTest, RandomSegmentsWithDeletions) {
  for (uint64_t seed = 101; seed <= 106; ++seed) {
    run_random_merge(seed, true);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace quillon
