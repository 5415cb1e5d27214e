// Terms of JSON object fields, as the term dictionary lists them: the path,
// 0x00, the type code and the value.
#include "engine/indexer/json_utils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "engine/common/ordered_u64.h"
#include "engine/indexer/segment_test_util.h"

namespace quillon {
namespace {

using namespace testing_util;

using Obj = OwnedValue::Object;
using Arr = OwnedValue::Array;

constexpr int64_t kSecond = 1'000'000'000;

Schema json_schema(bool expand_dots) {
  SchemaBuilder builder;
  JsonObjectOptions options;
  options.indexing = TextFieldIndexing{.record = IndexRecordOption::kWithFreqsAndPositions};
  options.expand_dots_enabled = expand_dots;
  builder.add_field(FieldEntry("attrs", FieldType::new_json_object(options)));
  return std::move(builder).build();
}

// The JSON terms of `values` (one document each) with their documents and,
// for text, positions.
FieldTerms json_terms(const std::vector<OwnedValue>& values, bool expand_dots = false) {
  TempFolder folder;
  const Index index = create_index(folder, json_schema(expand_dots));
  std::vector<CompactDoc> docs;
  for (const OwnedValue& value : values) {
    CompactDoc doc;
    doc.add_field_value(Field(0), value);
    docs.push_back(std::move(doc));
  }
  const SegmentReader reader = SegmentReader::open(write_segment(index, docs)).value();
  return read_terms(reader, Field(0), true);
}

std::string term(std::string_view path, char code, std::string_view value) {
  std::string out(path);
  out += '\0';
  out += code;
  out += value;
  return out;
}

std::string i64_term(std::string_view path, int64_t value) {
  return term(path, 'i', be_u64(i64_to_ordered_u64(value)));
}

TEST(JsonIndexingTest, TextLeavesHaveThePathAndPositions) {
  const OwnedValue hello = OwnedValue::object(Obj{{"a", OwnedValue::object(Obj{{"b", OwnedValue::str("Hello World")}})}});
  // Texts of one path in one document continue after a gap of one; another
  // path starts at 0 again.
  const OwnedValue array = OwnedValue::object(
      Obj{{"a", OwnedValue::array(Arr{OwnedValue::str("x y"), OwnedValue::str("z")})}, {"c", OwnedValue::str("w")}});
  EXPECT_EQ(json_terms({hello, array}),
            (FieldTerms{{term("a", 's', "x"), {{1, {0}}}},
                        {term("a", 's', "y"), {{1, {1}}}},
                        {term("a", 's', "z"), {{1, {3}}}},
                        {term("a\x01" "b", 's', "hello"), {{0, {0}}}},
                        {term("a\x01" "b", 's', "world"), {{0, {1}}}},
                        {term("c", 's', "w"), {{1, {0}}}}}));
}

TEST(JsonIndexingTest, DottedKeysSplitOnlyWithExpandDots) {
  const OwnedValue dotted = OwnedValue::object(Obj{{"a.b", OwnedValue::str("v")}});
  const OwnedValue nested = OwnedValue::object(Obj{{"a", OwnedValue::object(Obj{{"b", OwnedValue::str("v")}})}});
  EXPECT_EQ(json_terms({dotted, nested}, /*expand_dots=*/true),
            (FieldTerms{{term("a\x01" "b", 's', "v"), {{0, {0}}, {1, {0}}}}}));
  EXPECT_EQ(json_terms({dotted, nested}, /*expand_dots=*/false),
            (FieldTerms{{term("a.b", 's', "v"), {{0, {0}}}}, {term("a\x01" "b", 's', "v"), {{1, {0}}}}}));
  // 0x01 inside a key is not escaped: it reads as two segments.
  EXPECT_EQ(json_terms({OwnedValue::object(Obj{{"a\x01" "b", OwnedValue::str("v")}})}),
            (FieldTerms{{term("a\x01" "b", 's', "v"), {{0, {0}}}}}));
}

TEST(JsonIndexingTest, NumbersBecomeOneTermWhateverTheirType) {
  const double two63 = 9223372036854775808.0;
  const double two64 = 18446744073709551616.0;
  struct Case {
    OwnedValue value;
    std::string term;
  };
  const Case cases[] = {
      {OwnedValue::u64(7), i64_term("k", 7)},
      {OwnedValue::i64(7), i64_term("k", 7)},
      {OwnedValue::f64(7.0), i64_term("k", 7)},
      {OwnedValue::u64(9223372036854775807ULL), i64_term("k", std::numeric_limits<int64_t>::max())},
      {OwnedValue::u64(9223372036854775808ULL), term("k", 'u', be_u64(9223372036854775808ULL))},
      {OwnedValue::f64(1.5), term("k", 'f', be_u64(f64_to_ordered_u64(1.5)))},
      {OwnedValue::f64(-two63), i64_term("k", std::numeric_limits<int64_t>::min())},
      {OwnedValue::f64(two63), i64_term("k", std::numeric_limits<int64_t>::max())},
      {OwnedValue::f64(two64), term("k", 'u', be_u64(std::numeric_limits<uint64_t>::max()))},
      {OwnedValue::f64(-two64), term("k", 'f', be_u64(f64_to_ordered_u64(-two64)))},
      {OwnedValue::f64(4.0 * two64), term("k", 'f', be_u64(f64_to_ordered_u64(4.0 * two64)))},
      {OwnedValue::boolean(true), term("k", 'o', be_u64(1))},
      // Dates are cut to whole seconds, toward zero.
      {OwnedValue::date(DateTime::from_timestamp_nanos(1'900'000'000)), term("k", 'd', be_u64(i64_to_ordered_u64(kSecond)))},
      {OwnedValue::date(DateTime::from_timestamp_nanos(-1'900'000'000)),
       term("k", 'd', be_u64(i64_to_ordered_u64(-kSecond)))},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(json_terms({OwnedValue::object(Obj{{"k", cases[i].value}})}), (FieldTerms{{cases[i].term, {{0, {}}}}}))
        << "case " << i;
  }
}

TEST(JsonIndexingTest, LeavesWithoutTerms) {
  const OwnedValue value = OwnedValue::object(Obj{
      {"null", OwnedValue::null()},
      {"inf", OwnedValue::f64(std::numeric_limits<double>::infinity())},
      {"nan", OwnedValue::f64(std::nan(""))},
      {"empty", OwnedValue::object(Obj{})},
      {"none", OwnedValue::array(Arr{})},
      // A key holding 0x00 is skipped with everything below it.
      {std::string("bad\0key", 7), OwnedValue::object(Obj{{"x", OwnedValue::str("hidden")}})},
      {"ok", OwnedValue::str("shown")},
      // A text leaf given straight as the field's value has the empty path.
  });
  EXPECT_EQ(json_terms({value, OwnedValue::str("top")}),
            (FieldTerms{{term("", 's', "top"), {{1, {0}}}}, {term("ok", 's', "shown"), {{0, {0}}}}}));
}

// Paths get ids in order of first appearance, but the dictionary lists
// them in byte order.
TEST(JsonIndexingTest, PathsAreListedInByteOrder) {
  const OwnedValue value = OwnedValue::object(
      Obj{{"zeta", OwnedValue::u64(1)}, {"alpha", OwnedValue::u64(1)}, {"mid", OwnedValue::str("a")}});
  std::vector<std::string> terms;
  for (const auto& [t, postings] : json_terms({value})) terms.push_back(t);
  EXPECT_EQ(terms, (std::vector<std::string>{i64_term("alpha", 1), term("mid", 's', "a"), i64_term("zeta", 1)}));
}

}  // namespace
}  // namespace quillon
