/*
 * Tests the conversion from JSON to owned values and the views taken of them. The JSON tests go
 * through from_json_text, which also requires that the whole text was consumed, and compare
 * against values built by hand. The view tests check which payloads are borrowed and which are
 * copied, and that containers iterate in stored order.
 */
#include "engine/document/owned_value.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "engine/json/json_reader.h"

namespace quillon {
namespace {

// Reports a failure without stopping the test: on an error it returns Null, so the caller's
// comparison fails as well unless Null was expected.
OwnedValue from_json_text(std::string_view text) {
  JsonReader reader(text);
  auto value = OwnedValue::from_json(reader);
  EXPECT_TRUE(value.ok()) << text << ": " << (value.ok() ? "" : value.error().to_string());
  // Catches a conversion that stops early and leaves part of the text unread.
  EXPECT_TRUE(reader.end_of_input().ok()) << text;
  return value.ok() ? std::move(value).value() : OwnedValue();
}

// Dereferences the result unchecked, so use it only with dates that DateTime can hold.
DateTime utc(int32_t year, uint32_t month, uint32_t day, uint32_t hour, uint32_t minute, uint32_t second) {
  return *DateTime::from_offset_datetime({year, month, day}, {hour, minute, second, 0}, 0);
}

// The cases sit on the edges between types: 2^63 - 1 is the last I64, 2^63 the first U64, and 2^64
// falls to F64. "1.0" stays F64 although its value is whole. Among the dates, 03:04:05+02:00
// becomes 01:04:05 in UTC, and 9999-12-31T23:30:00-01:00 stays text because in UTC it falls in the
// year 10000.
TEST(OwnedValueFromJsonTest, Scalars) {
  const struct {
    const char* json;
    OwnedValue expected;
  } cases[] = {
      {"null", OwnedValue::null()},
      {"true", OwnedValue::boolean(true)},
      {"false", OwnedValue::boolean(false)},
      {"5", OwnedValue::i64(5)},
      {"-1", OwnedValue::i64(-1)},
      {"9223372036854775807", OwnedValue::i64(std::numeric_limits<int64_t>::max())},
      {"-9223372036854775808", OwnedValue::i64(std::numeric_limits<int64_t>::min())},
      {"9223372036854775808", OwnedValue::u64(uint64_t{1} << 63)},
      {"18446744073709551615", OwnedValue::u64(std::numeric_limits<uint64_t>::max())},
      {"18446744073709551616", OwnedValue::f64(18446744073709551616.0)},
      {"1.0", OwnedValue::f64(1.0)},
      {"1e2", OwnedValue::f64(100.0)},
      {"-2.5", OwnedValue::f64(-2.5)},
      {R"("hello")", OwnedValue::str("hello")},
      {R"("")", OwnedValue::str("")},
      // Dates: a string starting with a digit that reads as RFC 3339 with
      // an offset, moved to UTC.
      {R"("2024-01-02T03:04:05+02:00")", OwnedValue::date(utc(2024, 1, 2, 1, 4, 5))},
      {R"("2024-01-02T01:04:05.25Z")",
       OwnedValue::date(DateTime::from_timestamp_nanos(utc(2024, 1, 2, 1, 4, 5).into_timestamp_nanos() +
                                                        250'000'000))},
      {R"("2024-01-02")", OwnedValue::str("2024-01-02")},
      {R"("x2024-01-02T03:04:05Z")", OwnedValue::str("x2024-01-02T03:04:05Z")},
      {R"(" 2024-01-02T03:04:05Z")", OwnedValue::str(" 2024-01-02T03:04:05Z")},
      {R"("42")", OwnedValue::str("42")},
      // Beyond what an i64 of nanoseconds holds, and after 9999 in UTC:
      // the text stays.
      {R"("9999-12-31T23:30:00-01:00")", OwnedValue::str("9999-12-31T23:30:00-01:00")},
      {R"("3000-01-01T00:00:00Z")", OwnedValue::str("3000-01-01T00:00:00Z")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const OwnedValue value = from_json_text(c.json);
    // Equality already covers the kind, since variants with different alternatives are unequal;
    // the separate check shows which kind came out when a case fails.
    EXPECT_EQ(value.kind(), c.expected.kind());
    EXPECT_TRUE(value == c.expected);
  }
}

// Byte order puts "B" (0x42) before "a" (0x61), and "z" (0x7A) before "é", whose first UTF-8 byte
// is 0xC3. The repeated "b" keeps 4, and the nested object is sorted by the same rule.
TEST(OwnedValueFromJsonTest, ObjectsComeInKeyOrderWithTheLastOfARepeatedKey) {
  const OwnedValue value = from_json_text(R"({"b": 1, "a": [2, "x", {"é": null, "z": true}], "B": 3, "b": 4})");
  const OwnedValue expected = OwnedValue::object({
      {"B", OwnedValue::i64(3)},
      {"a", OwnedValue::array({OwnedValue::i64(2), OwnedValue::str("x"),
                               OwnedValue::object({{"z", OwnedValue::boolean(true)}, {"é", OwnedValue::null()}})})},
      {"b", OwnedValue::i64(4)},
  });
  // Object equality compares the pairs in sequence, so this checks their order as well as their
  // contents.
  EXPECT_TRUE(value == expected);

  const OwnedValue simple = from_json_text(R"({"b": 1, "a": 2})");
  // ASSERT, not EXPECT, because the lines below dereference the pointer and index the pairs.
  ASSERT_NE(simple.as_object(), nullptr);
  ASSERT_EQ(simple.as_object()->size(), 2u);
  EXPECT_EQ(simple.as_object()->at(0).first, "a");
  EXPECT_TRUE(simple.as_object()->at(0).second == OwnedValue::i64(2));
  EXPECT_EQ(simple.as_object()->at(1).first, "b");
  EXPECT_TRUE(simple.as_object()->at(1).second == OwnedValue::i64(1));
}

TEST(OwnedValueFromJsonTest, ReportsTheReadersErrors) {
  // An empty text, an array cut off after a comma, a key without its colon and an unfinished
  // literal each make a different reader call fail.
  for (const char* text : {"", "[1,", "{\"a\" 1}", "tru"}) {
    JsonReader reader(text);
    EXPECT_FALSE(OwnedValue::from_json(reader).ok()) << text;
  }
  // The 200 arrays are never closed, yet the error names the recursion limit: it is hit before the
  // reader gets to the end of the text.
  const std::string deep(200, '[');
  JsonReader reader(deep);
  auto value = OwnedValue::from_json(reader);
  ASSERT_FALSE(value.ok());
  EXPECT_EQ(value.error().message, "recursion limit exceeded");
}

TEST(OwnedValueAsViewTest, Leaves) {
  const std::vector<uint8_t> bytes = {0, 1, 255};
  const Ipv6Addr address = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  // The second step contains a slash of its own, which tells the encoded path apart from a text
  // form that separates steps with slashes.
  const std::string_view steps[] = {"a", "b/c"};
  const OwnedValue facet = OwnedValue::facet(Facet::from_path(steps));
  // These values are named so that they outlive the views whose data pointers are compared below.
  const OwnedValue text = OwnedValue::str("hello");
  const OwnedValue blob = OwnedValue::bytes(bytes);

  EXPECT_EQ(OwnedValue::null().as_view().type(), NodeType::kNull);
  EXPECT_EQ(OwnedValue::u64(7).as_view().as_u64(), 7u);
  EXPECT_EQ(OwnedValue::i64(-7).as_view().as_i64(), -7);
  EXPECT_EQ(OwnedValue::f64(1.5).as_view().as_f64(), 1.5);
  EXPECT_EQ(OwnedValue::boolean(true).as_view().as_bool(), true);
  EXPECT_EQ(OwnedValue::date(DateTime::from_timestamp_nanos(-3)).as_view().as_date(),
            DateTime::from_timestamp_nanos(-3));
  EXPECT_EQ(OwnedValue::ip_addr(address).as_view().as_ip_addr(), address);

  // Texts and bytes are borrowed, not copied.
  EXPECT_EQ(text.as_view().as_str()->data(), text.as_str()->data());
  // Equal addresses prove the borrowing; equal contents would also pass for a copy.
  EXPECT_EQ(blob.as_view().as_bytes()->data(), blob.as_bytes()->data());
  // A facet yields its encoded path, not the text form with slashes.
  EXPECT_EQ(facet.as_view().as_facet(), std::string_view("a\0b/c", 5));
  // A view of one kind has no payload of another.
  EXPECT_FALSE(text.as_view().as_facet().has_value());
  EXPECT_FALSE(facet.as_view().as_str().has_value());
  // Accessors do not convert between number types, even for 7, which fits both.
  EXPECT_FALSE(OwnedValue::u64(7).as_view().as_i64().has_value());
}

// The view is read after its source is destroyed, which works for this leaf because as_view copies
// it deeply. A text or bytes view used this way would dangle.
TEST(OwnedValueAsViewTest, PreTokenizedLeafOutlivesTheValue) {
  Token token;
  token.offset_from = 0;
  token.offset_to = 5;
  token.position = 0;
  token.text = "hello";
  const PreTokenizedString expected{"hello world", {token}};
  // Held by pointer so that reset() really destroys the value while the view stays in scope.
  auto value = std::make_unique<OwnedValue>(OwnedValue::pre_tok_str(expected));
  const ValueView view = value->as_view();
  value.reset();
  ASSERT_NE(view.as_pre_tok_str(), nullptr);
  EXPECT_EQ(*view.as_pre_tok_str(), expected);
}

// The key "k" is given twice on purpose: a value built with object() keeps its repeated keys,
// unlike one read from JSON.
TEST(OwnedValueAsViewTest, ContainersIterateInOrder) {
  const OwnedValue value = OwnedValue::object({
      {"k", OwnedValue::array({OwnedValue::u64(1), OwnedValue::str("two")})},
      {"k", OwnedValue::null()},
  });
  const ValueView view = value.as_view();
  EXPECT_EQ(view.type(), NodeType::kObject);
  EXPECT_FALSE(view.is_leaf());
  // This iterator is a separate object with its own position, so using it up leaves `view`
  // unchanged.
  auto pairs = *view.as_object();
  auto first = pairs.next();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->first, "k");
  auto elements = *first->second.as_array();
  EXPECT_EQ(elements.next()->as_u64(), 1u);
  EXPECT_EQ(elements.next()->as_str(), "two");
  // Past the last element the iterator gives an empty optional, which is how loops over it end.
  EXPECT_FALSE(elements.next().has_value());
  auto second = pairs.next();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->first, "k");
  EXPECT_TRUE(second->second.is_null());
  EXPECT_FALSE(pairs.next().has_value());
  // Each as_object starts over.
  EXPECT_EQ(view.as_object()->next()->first, "k");
}

}  // namespace
}  // namespace quillon
