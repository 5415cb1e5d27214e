/*
 * Checks the stored form of documents byte by byte, in both directions. Small helpers build
 * expected byte strings, write one value from an owned or a compact source, and read one back; the
 * tests compare the results with bytes spelled out by hand. Two tables carry most of the weight:
 * one of value encodings, run through writing, reading and writing again, and one of damaged
 * documents with their exact error texts. In the expected bytes a VInt ends at the byte whose top
 * bit is set, so 0x82 is a complete 2 and 0x05 alone is an unfinished number.
 */
#include "engine/document/stored_doc.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/schema/schema.h"

namespace quillon {
namespace {

using Bytes = std::vector<uint8_t>;

// Lets a case join raw codes, shared prefixes and JSON text into one byte string.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

Token token(uint64_t from, uint64_t to, uint64_t position, std::string text) {
  Token t;
  t.offset_from = from;
  t.offset_to = to;
  t.position = position;
  t.text = std::move(text);
  return t;
}

// The tests write the length of this value's JSON as the single byte 0x80 | size, which holds
// while the JSON is shorter than 128 bytes. A longer text or more tokens here would need a real
// VInt there.
PreTokenizedString pre_tokenized() { return PreTokenizedString{"hi", {token(0, 2, 0, "hi")}}; }

Bytes stored_owned(const OwnedValue& value) {
  Bytes out;
  BinaryValueSerializer serializer(out);
  EXPECT_TRUE(serializer.serialize_owned(value).ok());
  return out;
}

// Takes the value through a CompactDoc to get its compact form, then writes that value alone, so
// the result has no count and no field id and can be compared directly with stored_owned.
Bytes stored_compact(const OwnedValue& value) {
  CompactDoc doc;
  doc.add_field_value(Field(0), value);
  Bytes out;
  BinaryValueSerializer serializer(out);
  EXPECT_TRUE(serializer.serialize_compact((*doc.field_values().begin()).second).ok());
  return out;
}

// Reads the code and then the payload from one local reader, which the typed object points to
// between the two calls. `left` receives the number of unread bytes and is set on success alone,
// so a test can see whether the value was consumed exactly.
Result<OwnedValue, DeserializeError> read_one(const Bytes& bytes, DocStoreVersion version = DocStoreVersion::kV2,
                                              size_t* left = nullptr) {
  std::span<const uint8_t> reader(bytes);
  QUILLON_TRY_ASSIGN(auto type, BinaryValueDeserializer::read_type(reader, version));
  QUILLON_TRY_ASSIGN(OwnedValue value, type.read_value());
  if (left) *left = reader.size();
  return value;
}

// Field 0 text stored, 1 u64 not stored, 2 text not stored, 3 u64 stored.
Schema test_schema() {
  // Field ids follow the order of the add_field calls, and the tests refer to them by number, so a
  // new field belongs at the end.
  SchemaBuilder builder;
  TextOptions stored_text;
  stored_text.stored = true;
  NumericOptions stored_u64;
  stored_u64.stored = true;
  builder.add_field(FieldEntry("title", FieldType::new_str(stored_text)));
  builder.add_field(FieldEntry("size", FieldType::new_u64(NumericOptions{})));
  builder.add_field(FieldEntry("body", FieldType::new_str(TextOptions{})));
  builder.add_field(FieldEntry("mtime", FieldType::new_u64(stored_u64)));
  return std::move(builder).build();
}

TEST(StoredDocTest, SerializeDocKeepsStoredFieldsInEntryOrder) {
  const Schema schema = test_schema();
  CompactDoc doc;
  doc.add_field_value(Field(2), ValueView::str("not stored"));
  doc.add_field_value(Field(0), ValueView::str("ab"));
  doc.add_field_value(Field(1), ValueView::u64(9));
  doc.add_field_value(Field(3), ValueView::u64(7));
  Bytes out = {0xAA};  // appended to what the buffer holds
  ASSERT_TRUE(StoredDocSerializer::serialize_doc(schema, doc, out).ok());
  // After the 0xAA already there: 0x82 announces two values, then comes field 0 in four bytes with
  // code 0, length 2 and "ab", then field 3 with code 1 and 7 in eight bytes. Fields 2 and 1
  // appear neither in the count nor in the data.
  EXPECT_EQ(out, (Bytes{0xAA, 0x82, 0, 0, 0, 0, 0x00, 0x82, 'a', 'b', 3, 0, 0, 0, 0x01, 7, 0, 0, 0, 0, 0, 0, 0}));

  CompactDoc nothing_stored;
  nothing_stored.add_field_value(Field(1), ValueView::u64(9));
  const CompactDoc empty;
  // A document without stored fields and one without any fields look alike: a count of zero, which
  // is the single byte 0x80.
  for (const CompactDoc* d : std::initializer_list<const CompactDoc*>{&nothing_stored, &empty}) {
    Bytes bytes;
    ASSERT_TRUE(StoredDocSerializer::serialize_doc(schema, *d, bytes).ok());
    EXPECT_EQ(bytes, Bytes{0x80});
  }
}

// The same text is added twice to field 0, once directly and once inside an array. The first is
// written under code 0 with its tokens dropped, the second under code 7 and extended code 0 with
// its JSON.
TEST(StoredDocTest, SerializeDocStoresATopLevelPreTokenizedTextAsItsText) {
  const Schema schema = test_schema();
  CompactDoc doc;
  doc.add_field_value(Field(0), ValueView::pre_tok_str(pre_tokenized()));
  doc.add_field_value(Field(0), OwnedValue::array({OwnedValue::pre_tok_str(pre_tokenized())}));
  Bytes out;
  ASSERT_TRUE(StoredDocSerializer::serialize_doc(schema, doc, out).ok());
  const std::string json = pre_tokenized().to_json();
  const Bytes expected = concat({{0x82, 0, 0, 0, 0, 0x00, 0x82, 'h', 'i'},
                                 {0, 0, 0, 0, 0x0C, 0x81, 0x07, 0x00, static_cast<uint8_t>(0x80 | json.size())},
                                 text(json)});
  EXPECT_EQ(out, expected);

  auto back = StoredDocDeserializer::deserialize_doc(out, DocStoreVersion::kV2);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  auto it = back->field_values().begin();
  // What comes back for the first value is a plain string, since its tokens were never stored. The
  // array element still equals the original, tokens included.
  EXPECT_EQ(decode_compact_value((*it).second).as_str(), "hi");
  ++it;
  auto elements = *decode_compact_value((*it).second).as_array();
  EXPECT_EQ(*elements.next()->as_pre_tok_str(), pre_tokenized());
}

TEST(StoredDocTest, ValueEncodings) {
  const std::string_view steps[] = {"a", "b"};
  Ipv6Addr address{};
  // The octets run from 1 to 16, all different, so any slip in the reversal shows up in the bytes.
  for (size_t i = 0; i < 16; ++i) address[i] = static_cast<uint8_t>(i + 1);
  const std::string json = pre_tokenized().to_json();

  // Each row is one value and its complete encoding. For f64, 1.0 has the bits 0x3FF0000000000000;
  // setting the top bit gives 0xBFF0000000000000, which ends in F0 BF when the lowest byte goes
  // first. -1.0 has the bits 0xBFF0000000000000 and is inverted to 0x400FFFFFFFFFFFFF, ending in
  // 0F 40. The facet's 3 bytes are its two steps with a zero byte between them. The object with a
  // repeated key announces 0x84, four entries for two pairs, and both pairs must survive.
  const struct {
    const char* name;
    OwnedValue value;
    Bytes bytes;
  } cases[] = {
      {"null", OwnedValue::null(), {0x0B}},
      {"str", OwnedValue::str("ab"), {0x00, 0x82, 'a', 'b'}},
      {"u64", OwnedValue::u64(0x0102030405060708), {0x01, 8, 7, 6, 5, 4, 3, 2, 1}},
      {"i64", OwnedValue::i64(-2), {0x02, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"facet", OwnedValue::facet(Facet::from_path(steps)), {0x03, 0x83, 'a', 0, 'b'}},
      {"bytes", OwnedValue::bytes({1, 2}), {0x04, 0x82, 1, 2}},
      {"date", OwnedValue::date(DateTime::from_timestamp_nanos(1000)), {0x05, 0xE8, 0x03, 0, 0, 0, 0, 0, 0}},
      {"f64 1.0", OwnedValue::f64(1.0), {0x06, 0, 0, 0, 0, 0, 0, 0xF0, 0xBF}},
      {"f64 -1.0", OwnedValue::f64(-1.0), {0x06, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x40}},
      {"f64 0.0", OwnedValue::f64(0.0), {0x06, 0, 0, 0, 0, 0, 0, 0, 0x80}},
      {"f64 -0.0", OwnedValue::f64(-0.0), {0x06, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}},
      {"pre-tokenized", OwnedValue::pre_tok_str(pre_tokenized()),
       concat({{0x07, 0x00, static_cast<uint8_t>(0x80 | json.size())}, text(json)})},
      {"true", OwnedValue::boolean(true), {0x09, 0x01}},
      {"false", OwnedValue::boolean(false), {0x09, 0x00}},
      {"ip", OwnedValue::ip_addr(address), {0x0A, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}},
      {"array [1, null]", OwnedValue::array({OwnedValue::i64(1), OwnedValue::null()}),
       {0x0C, 0x82, 0x02, 1, 0, 0, 0, 0, 0, 0, 0, 0x0B}},
      {"array of u64 1", OwnedValue::array({OwnedValue::u64(1), OwnedValue::null()}),
       {0x0C, 0x82, 0x01, 1, 0, 0, 0, 0, 0, 0, 0, 0x0B}},
      {"empty array", OwnedValue::array({}), {0x0C, 0x80}},
      {"object a = true", OwnedValue::object({{"a", OwnedValue::boolean(true)}}),
       {0x0D, 0x82, 0x00, 0x81, 'a', 0x09, 0x01}},
      {"object with a repeated key", OwnedValue::object({{"k", OwnedValue::null()}, {"k", OwnedValue::object({})}}),
       {0x0D, 0x84, 0x00, 0x81, 'k', 0x0B, 0x00, 0x81, 'k', 0x0D, 0x80}},
  };
  // Owned and compact sources must give the same bytes, and the value read back must give them
  // again. That last step also catches a value that returns with an equal content but another
  // type, such as U64 1 for I64 1.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(stored_owned(c.value), c.bytes);
    EXPECT_EQ(stored_compact(c.value), c.bytes);
    // Starts at a number other than 0, so the check below cannot pass unless read_one really set
    // it.
    size_t left = 99;
    auto back = read_one(c.bytes, DocStoreVersion::kV2, &left);
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    EXPECT_EQ(left, 0u);
    EXPECT_EQ(stored_owned(*back), c.bytes);
    // Floats are compared by their bits because 0.0 == -0.0 holds, and an ordinary comparison
    // would not notice a lost sign.
    if (c.value.as_f64()) {
      EXPECT_EQ(std::bit_cast<uint64_t>(*back->as_f64()), std::bit_cast<uint64_t>(*c.value.as_f64()));
    } else {
      EXPECT_TRUE(*back == c.value);
    }
  }
}

TEST(StoredDocTest, DatesOfAVersion1StoreAreMicroseconds) {
  // E8 03 is 0x03E8, so the stored count is 1000 and the version alone decides whether it means
  // microseconds or nanoseconds.
  const Bytes bytes = {0x05, 0xE8, 0x03, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(read_one(bytes, DocStoreVersion::kV1)->as_date()->into_timestamp_nanos(), 1'000'000);
  EXPECT_EQ(read_one(bytes, DocStoreVersion::kV2)->as_date()->into_timestamp_nanos(), 1'000);
  // Inside containers too.
  const Bytes nested = {0x0C, 0x81, 0x05, 0xE8, 0x03, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(read_one(nested, DocStoreVersion::kV1)->as_array()->at(0).as_date()->into_timestamp_nanos(), 1'000'000);
}

TEST(StoredDocTest, ReadsTheOlderJsonObjectForm) {
  // Two values: field 0 a JSON object (white space before it), field 1 the
  // U64 5 right after its closing brace.
  const Bytes bytes = concat({{0x82, 0, 0, 0, 0, 0x08},
                              text(R"( {"b": 1, "a": "2024-01-02T03:04:05Z", "c": {"z": [1.5], "y": null}})"),
                              {1, 0, 0, 0, 0x01, 5, 0, 0, 0, 0, 0, 0, 0}});
  // The expected object lists its keys in sorted order although the text has "b" before "a". The
  // string in date form is expected as a date, 1 as an I64 and 1.5 as an F64.
  const OwnedValue expected_object = OwnedValue::object({
      {"a", OwnedValue::date(*DateTime::parse_rfc3339("2024-01-02T03:04:05Z"))},
      {"b", OwnedValue::i64(1)},
      {"c", OwnedValue::object({{"y", OwnedValue::null()}, {"z", OwnedValue::array({OwnedValue::f64(1.5)})}})},
  });
  for (const auto version : {DocStoreVersion::kV1, DocStoreVersion::kV2}) {
    // Dates from the JSON text keep their nanoseconds in either version.
    auto doc = StoredDocDeserializer::deserialize_doc(bytes, version);
    ASSERT_TRUE(doc.ok()) << doc.error().to_string();
    ASSERT_EQ(doc->field_values().size(), 2u);
    auto it = doc->field_values().begin();
    const auto [field0, value0] = *it;
    EXPECT_EQ(field0, Field(0));
    // Comparing stored bytes checks the types and the order of the pairs together, since both are
    // part of the encoding.
    EXPECT_EQ(stored_compact(expected_object), [&] {
      Bytes out;
      BinaryValueSerializer serializer(out);
      EXPECT_TRUE(serializer.serialize_compact(value0).ok());
      return out;
    }());
    ++it;
    const auto [field1, value1] = *it;
    EXPECT_EQ(field1, Field(1));
    // Getting 5 here shows that the reader resumed exactly after the closing brace, with the
    // leading space counted in the offset. One byte off in either direction would break the field
    // id or the code.
    EXPECT_EQ(decode_compact_value(value1).as_u64(), 5u);
  }
}

// Both inputs announce 5 bytes and hold 2. The text comes back as "ab" and the reader ends up
// empty, while the byte string fails as a short read.
TEST(StoredDocTest, ReadTextTakesWhatIsThereButBytesMustBeComplete) {
  const Bytes cut_text = {0x85, 'a', 'b'};
  std::span<const uint8_t> reader(cut_text);
  auto read = BinaryValueDeserializer::read_text(reader);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, "ab");
  EXPECT_TRUE(reader.empty());

  EXPECT_TRUE(*read_one({0x00, 0x85, 'a', 'b'}) == OwnedValue::str("ab"));
  EXPECT_EQ(read_one({0x04, 0x85, 'a', 'b'}).error().to_string(),
            "The value could not be read: failed to fill whole buffer");
}

// The count 0x82 covers a null (0x0B) and a true (0x09 0x01). The last 0x0B would be a valid value
// too, so leaving it unread shows that the count ends the array, not the data. The three
// next_element calls depend on their order.
TEST(StoredDocTest, ArrayDeserializerStopsAtTheCount) {
  const Bytes bytes = {0x82, 0x0B, 0x09, 0x01, 0x0B};
  std::span<const uint8_t> reader(bytes);
  auto array = BinaryArrayDeserializer::open(reader, DocStoreVersion::kV2);
  ASSERT_TRUE(array.ok());
  EXPECT_EQ(array->length(), 2u);
  EXPECT_TRUE(array->next_element()->value().is_null());
  EXPECT_TRUE(*array->next_element()->value().as_bool());
  EXPECT_FALSE(array->next_element()->has_value());
  EXPECT_EQ(reader.size(), 1u);
}

TEST(StoredDocTest, DocumentLevelReading) {
  // Bytes after the last value are ignored.
  auto doc = StoredDocDeserializer::deserialize_doc(Bytes{0x81, 2, 0, 0, 0, 0x0B, 0xFF, 0xFF},
                                                    DocStoreVersion::kV2);
  ASSERT_TRUE(doc.ok());
  ASSERT_EQ(doc->field_values().size(), 1u);
  EXPECT_EQ((*doc->field_values().begin()).first, Field(2));
  EXPECT_TRUE(decode_compact_value((*doc->field_values().begin()).second).is_null());

  auto empty = StoredDocDeserializer::deserialize_doc(Bytes{0x80}, DocStoreVersion::kV1);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->field_values().empty());

  // The largest field id a CompactDoc holds is read; one above is refused.
  auto widest = StoredDocDeserializer::deserialize_doc(Bytes{0x81, 0xFF, 0xFF, 0, 0, 0x0B}, DocStoreVersion::kV2);
  ASSERT_TRUE(widest.ok());
  EXPECT_EQ((*widest->field_values().begin()).first, Field(65535));
}

TEST(StoredDocTest, ReadingErrors) {
  constexpr const char* kEof = "The value could not be read: failed to fill whole buffer";
  constexpr const char* kVInt = "The value could not be read: Reach end of buffer while reading VInt";
  // One announced value for field 0, with nothing after the id. The cases append a code and
  // payload to it; alone it is the case of a missing code.
  const Bytes one_value = {0x81, 0, 0, 0, 0};
  // Every 0x0C 0x81 opens an array of one element. The 257th has 256 arrays around it and is
  // refused there, long before the 300 pairs run out, so the error is the depth and not the end of
  // the data.
  Bytes too_deep;
  for (int i = 0; i < 300; ++i) too_deep.insert(too_deep.end(), {0x0C, 0x81});
  // Exactly 256 arrays, the innermost with 255 around it, which is the last depth allowed. The
  // null inside is a leaf and is not checked.
  Bytes deep_enough;
  for (int i = 0; i < 256; ++i) deep_enough.insert(deep_enough.end(), {0x0C, 0x81});
  deep_enough.push_back(0x0B);
  // One array and 254 more put the JSON object at depth 255, where an object of one level would
  // still pass. The two levels of {"a":{}} make it 255 + 2 - 1 = 256, so the limit is shown to
  // count the binary levels and the JSON levels together.
  Bytes deep_json = {0x0C, 0x81};
  for (int i = 0; i < 254; ++i) deep_json.insert(deep_json.end(), {0x0C, 0x81});
  deep_json.push_back(0x08);
  const Bytes two_levels = text(R"({"a":{}})");
  deep_json.insert(deep_json.end(), two_levels.begin(), two_levels.end());

  // `error` leaves out the "Deserialize error: " prefix that the loop adds, and an empty `debug`
  // is not compared. The "ip cut" bytes are sixteen 0x0A: the first is the code, so the address
  // has 15 bytes and lacks one. The id bytes 0, 0, 1, 0 are 65536, the first id refused. The huge
  // byte length and array count must end as short reads, without room being made for them first.
  // JSON errors are Custom and so lack the words "The value could not be read".
  const struct {
    const char* name;
    Bytes bytes;  // one stored document
    std::string error;
    std::string debug;  // the record form, when it matters
  } cases[] = {
      {"no count", {}, kVInt, ""},
      {"count cut", {0x01}, kVInt, ""},
      {"field id cut", {0x81, 0, 0}, kEof,
       "CorruptedValue(Custom { kind: UnexpectedEof, error: \"failed to fill whole buffer\" })"},
      {"no code", one_value, kEof, ""},
      {"code 14", concat({one_value, {0x0E}}),
       "The value could not be read: No field type is associated with code 14",
       "CorruptedValue(Custom { kind: InvalidData, error: \"No field type is associated with code 14\" })"},
      {"code 255", concat({one_value, {0xFF}}),
       "The value could not be read: No field type is associated with code 255",
       ""},
      {"extended 1", concat({one_value, {0x07, 0x01}}),
       "The value could not be read: No extended field type is associated with code 1", ""},
      {"extended cut", concat({one_value, {0x07}}), kEof, ""},
      {"text length cut", concat({one_value, {0x00, 0x05}}), kVInt, ""},
      {"text not UTF-8", concat({one_value, {0x00, 0x82, 0xC3, 0x28}}),
       "The value could not be read: stream did not contain valid UTF-8", ""},
      {"facet not UTF-8", concat({one_value, {0x03, 0x81, 0xFF}}),
       "The value could not be read: stream did not contain valid UTF-8", ""},
      {"u64 cut", concat({one_value, {0x01, 1, 2, 3}}), kEof, ""},
      {"ip cut", concat({one_value, Bytes(16, 0x0A)}), kEof, ""},
      {"bytes cut", concat({one_value, {0x04, 0x83, 1, 2}}), kEof, ""},
      {"bytes of a huge length", concat({one_value, {0x04, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x81}}),
       kEof, ""},
      {"bool cut", concat({one_value, {0x09}}), kEof, ""},
      {"bool 2", concat({one_value, {0x09, 0x02}}),
       "The value could not be read: invalid bool value on deserialization, data corrupted",
       "CorruptedValue(Custom { kind: InvalidData, error: \"invalid bool value on deserialization, data corrupted\" })"},
      {"pre-tokenized JSON", concat({one_value, {0x07, 0x00, 0x82, '{', '}'}}),
       "The value could not be read: Failed to parse string data as PreTokenizedString.",
       "CorruptedValue(Custom { kind: Other, error: \"Failed to parse string data as PreTokenizedString.\" })"},
      {"object key of code 1", concat({one_value, {0x0D, 0x82, 0x01, 1, 0, 0, 0, 0, 0, 0, 0, 0x0B}}),
       "Type Mismatch: Expected String but found U64", "TypeMismatch { expected: String, actual: U64 }"},
      {"object key of code 13", concat({one_value, {0x0D, 0x82, 0x0D, 0x80, 0x0B}}),
       "Type Mismatch: Expected String but found Object", ""},
      {"object with an odd count", concat({one_value, {0x0D, 0x83, 0x00, 0x81, 'a', 0x0B, 0x00, 0x81, 'b'}}),
       "The value could not be read: Object entry count 3 is odd: a key has no value", ""},
      {"array of a huge count",
       concat({one_value, {0x0C, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x81, 0x0B}}),
       kEof, ""},
      {"arrays nested too deeply", concat({one_value, too_deep}),
       "The value could not be read: Arrays and objects nested deeper than 256 levels", ""},
      {"a JSON object nested too deeply", concat({one_value, deep_json}),
       "The value could not be read: Arrays and objects nested deeper than 256 levels", ""},
      {"JSON array", concat({one_value, {0x08}, text("[1]")}),
       "invalid type: sequence, expected a map at line 1 column 0",
       "Custom(\"invalid type: sequence, expected a map at line 1 column 0\")"},
      {"JSON cut", concat({one_value, {0x08}, text("{\"a\":")}), "EOF while parsing a value at line 1 column 5", ""},
      {"JSON nothing", concat({one_value, {0x08}, text("  ")}), "EOF while parsing a value at line 1 column 2", ""},
      {"field id above 16 bits", {0x81, 0, 0, 1, 0, 0x0B},
       "The value could not be read: support only up to u16::MAX field ids", ""},
      {"second value missing", {0x82, 0, 0, 0, 0, 0x0B}, kEof, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = StoredDocDeserializer::deserialize_doc(c.bytes, DocStoreVersion::kV2);
    // A case that reads without error stops the test here, because the checks below need an error
    // to look at.
    ASSERT_FALSE(doc.ok());
    ASSERT_EQ(doc.error().kind(), QuillonError::Kind::kDeserializeError);
    EXPECT_EQ(doc.error().to_string(), "Deserialize error: " + c.error);
    if (!c.debug.empty()) {
      EXPECT_EQ(doc.error().deserialize_error()->debug_string(), c.debug);
    }
  }

  // 256 levels are still read.
  EXPECT_TRUE(StoredDocDeserializer::deserialize_doc(concat({one_value, deep_enough}), DocStoreVersion::kV2).ok());
}

// Drives the array and object serializers directly, since serialize_value announces the counts it
// has just taken. end() changes nothing, so it can be asked again: it fails at 1 of 2 elements and
// passes once the second is written.
TEST(StoredDocTest, SerializerCountChecks) {
  Bytes out;
  BinaryValueSerializer serializer(out);
  BinaryArraySerializer array(serializer, 2);
  ASSERT_TRUE(array.serialize_element(ValueView::null()).ok());
  ASSERT_FALSE(array.end().ok());
  EXPECT_EQ(array.end().error().message(),
            "Unexpected number of entries written to serializer, expected 2 entries, got 1 entries");
  EXPECT_EQ(array.end().error().kind(), IoErrorKind::kOther);
  ASSERT_TRUE(array.serialize_element(ValueView::null()).ok());
  EXPECT_TRUE(array.end().ok());

  // No pairs are announced and one is written. The pairs are compared before the entries, so the
  // message says 1 and not 2.
  BinaryObjectSerializer object(serializer, 0);
  ASSERT_TRUE(object.serialize_entry("k", ValueView::null()).ok());
  EXPECT_EQ(object.end().error().message(),
            "Unexpected number of entries written to serializer, expected 0 entries, got 1 entries");
  // The two nulls are followed by the key "k" and its null. There is no array or object code and
  // no count, because these classes write the contents alone and serialize_value writes what
  // stands in front. The bytes are there although the object's count check failed.
  EXPECT_EQ(out, (Bytes{0x0B, 0x0B, 0x00, 0x81, 'k', 0x0B}));
}

}  // namespace
}  // namespace quillon
