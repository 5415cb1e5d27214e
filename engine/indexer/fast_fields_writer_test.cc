// Which columns a segment's fast fields make and what lands in each row.
#include "engine/indexer/fast_fields_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/indexer/segment_test_util.h"

namespace quillon {
namespace {

using namespace testing_util;

using Obj = OwnedValue::Object;
using Arr = OwnedValue::Array;

// A segment of one document per entry of `rows`, each holding the listed
// values of field 0.
SegmentReader build(TempFolder& folder, FieldEntry field, const std::vector<std::vector<OwnedValue>>& rows) {
  // The schema has this one field, so its handle is Field(0), the one the documents below are
  // filled with.
  SchemaBuilder builder;
  builder.add_field(std::move(field));
  const Index index = create_index(folder, std::move(builder).build());
  std::vector<CompactDoc> docs;
  // An empty entry still adds a document, so the entry's index in `rows` is its row; several
  // values in one entry become repeated values of field 0, in order.
  for (const auto& values : rows) {
    CompactDoc doc;
    for (const OwnedValue& value : values) doc.add_field_value(Field(0), value);
    docs.push_back(std::move(doc));
  }
  return SegmentReader::open(write_segment(index, docs)).value();
}

// Text options that differ from the defaults in their fast setting alone.
TextOptions fast_text(FastFieldTextOptions fast) {
  TextOptions options;
  options.fast = std::move(fast);
  return options;
}

// Each case pairs a fast setting with the values expected in row 0; the second document has no
// value, so row 1 must come back empty under every setting.
TEST(FastFieldsWriterTest, TextIsRecordedWholeOrAsTokens) {
  struct Case {
    FastFieldTextOptions fast;
    std::vector<std::string> row;
  };
  const Case cases[] = {
      {FastFieldTextOptions::is_enabled(true), {"Hello World"}},
      {FastFieldTextOptions::enabled_with_tokenizer(TokenizerName("raw")), {"Hello World"}},
      {FastFieldTextOptions::enabled_with_tokenizer(TokenizerName("default")), {"hello", "world"}},
  };
  for (const Case& c : cases) {
    TempFolder folder;
    const SegmentReader reader =
        build(folder, FieldEntry("title", FieldType::new_str(fast_text(c.fast))), {{OwnedValue::str("Hello World")}, {}});
    // The full result for the name is compared, so a column of a second type under "title" would
    // fail the case too.
    EXPECT_EQ(read_fast_columns(reader, "title"), (FastColumns{{ColumnType::kStr, {c.row, {}}}}));
  }
}

TEST(FastFieldsWriterTest, DatesAreCutToTheFieldPrecisionTowardZero) {
  struct Case {
    DateTimePrecision precision;
    int64_t nanos;
    std::string stored;
  };
  // The inputs tell truncation from the alternatives: 1,999,999,999 ns at seconds gives
  // 1,000,000,000 where rounding would give 2,000,000,000, and -1,500,000,000 gives -1,000,000,000
  // where rounding down would give -2,000,000,000.
  const Case cases[] = {
      {DateTimePrecision::kSeconds, 1'999'999'999, "1000000000"},
      {DateTimePrecision::kMilliseconds, 1'999'999'999, "1999000000"},
      {DateTimePrecision::kMicroseconds, 1'999'999'999, "1999999000"},
      {DateTimePrecision::kNanoseconds, 1'999'999'999, "1999999999"},
      {DateTimePrecision::kSeconds, -500'000'000, "0"},
      {DateTimePrecision::kSeconds, -1'500'000'000, "-1000000000"},
  };
  for (const Case& c : cases) {
    TempFolder folder;
    const SegmentReader reader =
        build(folder, FieldEntry("when", FieldType::new_date({.fast = true, .precision = c.precision})),
              {{OwnedValue::date(DateTime::from_timestamp_nanos(c.nanos))}});
    EXPECT_EQ(read_fast_columns(reader, "when"), (FastColumns{{ColumnType::kDateTime, {{c.stored}}}})) << c.nanos;
  }
}

// Rows follow documents: a document without a value (or with null) takes its
// row and leaves it empty.
TEST(FastFieldsWriterTest, RowsAreDocumentsAndArraysFlatten) {
  TempFolder folder;
  // The last document nests one array in another, [1, [2]]; both numbers land in row 3, in the
  // order they are met.
  const SegmentReader reader = build(
      folder, FieldEntry("n", FieldType::new_u64({.fast = true})),
      {{OwnedValue::u64(5)}, {}, {OwnedValue::null()}, {OwnedValue::array(Arr{OwnedValue::u64(1), OwnedValue::array(Arr{OwnedValue::u64(2)})})}});
  EXPECT_EQ(read_fast_columns(reader, "n"), (FastColumns{{ColumnType::kU64, {{"5"}, {}, {}, {"1", "2"}}}}));
}

// The options are left at their defaults, so the column does not depend on asking for one.
TEST(FastFieldsWriterTest, FacetsAlwaysMakeASortedStrColumn) {
  TempFolder folder;
  // "b" is added before "a/x", so the expected order can come only from sorting the row.
  const std::vector<std::string_view> b = {"b"};
  const std::vector<std::string_view> a = {"a", "x"};
  const SegmentReader reader = build(folder, FieldEntry("tag", FieldType::new_facet(FacetOptions{})),
                                     {{OwnedValue::facet(Facet::from_path(b)), OwnedValue::facet(Facet::from_path(a))}});
  // The encoded path holds a zero byte between its parts; the explicit length 3 keeps the string
  // from ending at "a".
  EXPECT_EQ(read_fast_columns(reader, "tag"), (FastColumns{{ColumnType::kStr, {{std::string("a\0x", 3), "b"}}}}));
}

TEST(FastFieldsWriterTest, JsonLeavesGoToColumnsNamedByTheirPath) {
  const OwnedValue value = OwnedValue::object(Obj{
      {"a", OwnedValue::object(Obj{{"b", OwnedValue::u64(5)}})},
      {"x.y", OwnedValue::boolean(true)},
      // One name, three columns of three types.
      {"k", OwnedValue::array(Arr{OwnedValue::u64(1), OwnedValue::str("one"), OwnedValue::boolean(true)})},
  });
  for (const bool expand_dots : {false, true}) {
    TempFolder folder;
    JsonObjectOptions options;
    options.fast = FastFieldTextOptions::is_enabled(true);
    options.expand_dots_enabled = expand_dots;
    // The field's own name is never split at its dot.
    const SegmentReader reader = build(folder, FieldEntry("at.trs", FieldType::new_json_object(options)), {{value}});
    // The literals are split because a hex escape takes every hex digit after it: "\x01a" would be
    // the single byte 0x1a. The value went in as u64 but reads back as i64, since a JSON leaf has
    // no type forced by the schema.
    EXPECT_EQ(read_fast_columns(reader, "at.trs\x01" "a\x01" "b"), (FastColumns{{ColumnType::kI64, {{"5"}}}}));
    const std::string dotted = expand_dots ? "at.trs\x01" "x\x01" "y" : "at.trs\x01" "x.y";
    EXPECT_EQ(read_fast_columns(reader, dotted), (FastColumns{{ColumnType::kBool, {{"true"}}}}));
    // Each element of the array goes to the column of its own kind, all three in row 0.
    EXPECT_EQ(read_fast_columns(reader, "at.trs\x01k"),
              (FastColumns{{ColumnType::kI64, {{"1"}}}, {ColumnType::kStr, {{"one"}}}, {ColumnType::kBool, {{"true"}}}}));
    EXPECT_TRUE(read_fast_columns(reader, "at").empty());
  }
}

// A member of the top-level object is at level 1; each object or array that
// holds a value adds one. Level 20 is recorded, level 21 is not.
TEST(FastFieldsWriterTest, JsonValuesDeeperThanTwentyLevelsAreNotRecorded) {
  // The loop wraps the number levels - 1 times and the return once more, so nested(1) is {"k": 1}
  // and nested(20) has 20 keys above the number.
  auto nested = [](int levels) {
    OwnedValue value = OwnedValue::u64(1);
    for (int i = 1; i < levels; ++i) value = OwnedValue::object(Obj{{"k", std::move(value)}});
    return OwnedValue::object(Obj{{"k", std::move(value)}});
  };
  // Builds the matching name, one separator and key per level: column(2) is "j\x01k\x01k".
  auto column = [](int levels) {
    std::string name = "j";
    for (int i = 0; i < levels; ++i) name += "\x01k";
    return name;
  };
  TempFolder folder;
  JsonObjectOptions options;
  options.fast = FastFieldTextOptions::is_enabled(true);
  const SegmentReader reader =
      build(folder, FieldEntry("j", FieldType::new_json_object(options)), {{nested(20)}, {nested(21)}});
  // The too deep document still takes row 1 but leaves it empty; its value is not moved up to the
  // column of level 20.
  EXPECT_EQ(read_fast_columns(reader, column(20)), (FastColumns{{ColumnType::kI64, {{"1"}, {}}}}));
  EXPECT_TRUE(read_fast_columns(reader, column(21)).empty());
}

}  // namespace
}  // namespace quillon
