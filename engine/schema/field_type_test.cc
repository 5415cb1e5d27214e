/*
 * Pins down how a FieldType is read from JSON, written back, rendered as debug text and asked for
 * its flags. Most tests are tables: a local Case struct pairs an input with the exact result, and
 * one loop puts the rows through the same checks. read_field_type and write_field_type are the two
 * ends of the round trip; reading needs the tag first, because the code it yields selects which
 * options are parsed. Expected JSON, messages and debug text are compared as whole strings, so a
 * change of member order, wording or default fails a row.
 */
#include "engine/schema/field_type.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace quillon {
namespace {

// Reads a field type as a schema entry does: the tag first, then the options.
JsonResult<FieldType> read_field_type(std::string_view tag_json, std::string_view options_json) {
  // Tag and options are separate JSON texts, so each gets its own reader. A bad tag returns from
  // here with its error and the options text is not looked at, which is why the tag rows of the
  // error table can pass a plain empty object as options.
  JsonReader tag_reader(tag_json);
  QUILLON_TRY_ASSIGN(const FieldType::Code code, FieldType::read_code(tag_reader));
  JsonReader options_reader(options_json);
  return FieldType::read_options(code, options_reader);
}

// The "type" and "options" members, compact.
std::string write_field_type(const FieldType& field_type) {
  // FieldType::write_json adds members to an object that is already open and writes no braces of
  // its own, so the helper has to open and close one around the call.
  JsonWriter writer;
  writer.begin_object();
  field_type.write_json(writer);
  writer.end_object();
  return writer.take_text();
}

// Builds the expected indexing options for the tables below. The default of true for fieldnorms
// matches what reading gives when the key is absent: an empty indexing object is expected to equal
// indexing("default", IndexRecordOption::kBasic).
TextFieldIndexing indexing(std::string tokenizer, IndexRecordOption record, bool fieldnorms = true) {
  // Designated initializers must follow the order in which the struct declares its members, so
  // record comes before fieldnorms and tokenizer here although the parameters are ordered
  // differently. The written JSON lists the three in that same order.
  return TextFieldIndexing{.record = record, .fieldnorms = fieldnorms, .tokenizer = TokenizerName(std::move(tokenizer))};
}

// Checks the one-byte type codes in both directions, so that a code changed on one side only is
// caught. Kind by kind the letter need not be the initial of the name: Bool is 'o', Facet is 'h'
// and IpAddr is 'p'.
TEST(FieldTypeTest, TypeCodesAndNames) {
  struct Case {
    Type type;
    char code;
    std::string_view name;
  };
  const Case cases[] = {
      {Type::kStr, 's', "Str"},    {Type::kU64, 'u', "U64"},     {Type::kI64, 'i', "I64"},
      {Type::kF64, 'f', "F64"},    {Type::kBool, 'o', "Bool"},   {Type::kDate, 'd', "Date"},
      {Type::kFacet, 'h', "Facet"}, {Type::kBytes, 'b', "Bytes"}, {Type::kJson, 'j', "Json"},
      {Type::kIpAddr, 'p', "IpAddr"},
  };
  // type_from_code returns an optional, and comparing it with a plain Type fails both for a wrong
  // type and for no type.
  for (const Case& c : cases) {
    EXPECT_EQ(type_code(c.type), static_cast<uint8_t>(c.code));
    EXPECT_EQ(type_from_code(static_cast<uint8_t>(c.code)), c.type);
    EXPECT_EQ(debug_name(c.type), c.name);
  }
  // Bytes that stand for no type must give nullopt rather than some default. 'S' is in the list
  // because codes are case sensitive: 's' is Str, 'S' is nothing. The letters are widened to int
  // so that the braced list has a single element type and a failure prints the number instead of a
  // raw character.
  for (const int code : {0, int{'a'}, int{'S'}, int{'x'}, 0xFF}) {
    EXPECT_EQ(type_from_code(static_cast<uint8_t>(code)), std::nullopt) << code;
  }
}

// Ties together the four ways a kind is identified: its numeric code, its JSON tag, its debug name
// and the Type of its values. The names differ between these views, for example tag "text" but
// debug name "Str", or debug name "JsonObject" while the value type on its own prints as "Json".
TEST(FieldTypeTest, ValueTypeAndTagOfEachKind) {
  struct Case {
    FieldType field_type;
    std::string_view tag;
    std::string_view debug_name;
    Type value_type;
  };
  // The order of the rows is part of the test, since the loop expects the codes to count up from
  // 0. A row inserted or moved here shifts the expected code of the rows after it.
  const Case cases[] = {
      {FieldType::new_str({}), "text", "Str", Type::kStr},
      {FieldType::new_u64({}), "u64", "U64", Type::kU64},
      {FieldType::new_i64({}), "i64", "I64", Type::kI64},
      {FieldType::new_f64({}), "f64", "F64", Type::kF64},
      {FieldType::new_bool({}), "bool", "Bool", Type::kBool},
      {FieldType::new_date({}), "date", "Date", Type::kDate},
      {FieldType::new_facet({}), "facet", "Facet", Type::kFacet},
      {FieldType::new_bytes({}), "bytes", "Bytes", Type::kBytes},
      {FieldType::new_json_object({}), "json_object", "JsonObject", Type::kJson},
      {FieldType::new_ip_addr({}), "ip_addr", "IpAddr", Type::kIpAddr},
  };
  // Holds the code expected for the next row: text is 0, u64 is 1, and so on up to ip_addr at 9.
  // These numbers are unrelated to the letter codes of Type, where a facet is 'h' and not 6.
  uint8_t code = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<uint8_t>(c.field_type.code()), code++);
    EXPECT_EQ(c.field_type.json_tag(), c.tag);
    EXPECT_EQ(c.field_type.debug_name(), c.debug_name);
    EXPECT_EQ(c.field_type.value_type(), c.value_type);
  }
}

// Covers input that must be accepted, with the value each omitted, null or positional option ends
// up with. Expected values are built through the C++ factories, so the defaults of the JSON reader
// are measured against the member defaults of the options structs.
TEST(FieldTypeTest, ReadsOptionsAndFillsDefaults) {
  struct Case {
    // JSON text, quotes included, because it goes through a JsonReader; a bare word without quotes
    // would not be a JSON string.
    std::string_view tag;
    std::string_view options;
    FieldType expected;
  };
  // The result for a numeric field when indexed is true and fieldnorms is absent or null:
  // fieldnorms then takes the value of indexed. With indexed false the same omission gives false,
  // so that row expects plain new_u64({}). An explicit false is kept, as the i64 row shows. The
  // bool and bytes rows follow the same rule, whereas date requires the key.
  const NumericOptions indexed_numeric{.indexed = true, .fieldnorms = true};
  const Case cases[] = {
      {R"("text")", "{}", FieldType::new_str({})},
      {R"("text")", R"({"indexing": {}})",
       FieldType::new_str({.indexing = indexing("default", IndexRecordOption::kBasic)})},
      {R"("text")", R"({"indexing": null, "stored": true})", FieldType::new_str({.stored = true})},
      {R"("text")", R"({"indexing": {"tokenizer": "raw", "record": "position", "fieldnorms": false}})",
       FieldType::new_str({.indexing = indexing("raw", IndexRecordOption::kWithFreqsAndPositions, false)})},
      {R"("text")", R"({"indexing": {"record": "freq"}, "coerce": true})",
       FieldType::new_str({.indexing = indexing("default", IndexRecordOption::kWithFreqs), .coerce = true})},
      {R"("text")", R"({"fast": {"with_tokenizer": "raw", "other": 1}})",
       FieldType::new_str({.fast = FastFieldTextOptions::enabled_with_tokenizer(TokenizerName("raw"))})},
      {R"("text")", R"({"fast": true})", FieldType::new_str({.fast = FastFieldTextOptions::is_enabled(true)})},
      // Unknown keys are ignored, whatever their value.
      {R"("text")", R"({"later": {"x": [1, 2]}, "stored": true})", FieldType::new_str({.stored = true})},
      {R"("u64")", R"({"indexed": true, "stored": false})", FieldType::new_u64(indexed_numeric)},
      {R"("u64")", R"({"indexed": false, "stored": false})", FieldType::new_u64({})},
      {R"("u64")", R"({"indexed": true, "fieldnorms": null, "stored": false})", FieldType::new_u64(indexed_numeric)},
      {R"("i64")", R"({"indexed": true, "fieldnorms": false, "stored": true})",
       FieldType::new_i64({.indexed = true, .stored = true})},
      {R"("f64")", R"({"stored": true, "coerce": true, "indexed": false, "fast": true})",
       FieldType::new_f64({.fast = true, .stored = true, .coerce = true})},
      {R"("bool")", R"([true, null, false, true])", FieldType::new_bool({.indexed = true, .fieldnorms = true, .stored = true})},
      {R"("date")", R"({"indexed": true, "fieldnorms": false, "stored": true})",
       FieldType::new_date({.indexed = true, .stored = true, .precision = DateTimePrecision::kSeconds})},
      {R"("date")", R"({"indexed": false, "fieldnorms": false, "stored": false, "precision": "microseconds"})",
       FieldType::new_date({.precision = DateTimePrecision::kMicroseconds})},
      {R"("facet")", R"({"stored": true})", FieldType::new_facet({.stored = true})},
      {R"("bytes")", R"({"indexed": true, "fast": false, "stored": false})",
       FieldType::new_bytes({.indexed = true, .fieldnorms = true})},
      {R"("json_object")", R"({"stored": true, "fast": false})", FieldType::new_json_object({.stored = true})},
      {R"("json_object")", R"({"stored": false, "indexing": {"tokenizer": "raw"}, "fast": true, "expand_dots_enabled": true})",
       FieldType::new_json_object({.indexing = indexing("raw", IndexRecordOption::kBasic),
                                   .fast = FastFieldTextOptions::is_enabled(true),
                                   .expand_dots_enabled = true})},
      {R"("ip_addr")", R"({"fieldnorms": true, "indexed": false, "stored": true, "fast": true})",
       FieldType::new_ip_addr({.fast = true, .stored = true, .fieldnorms = true})},
      // The tag may also be an object with the tag as its single key.
      {R"({"u64": null})", R"({"indexed": false, "stored": true})", FieldType::new_u64({.stored = true})},
      {R"({"facet": {}})", R"({"stored": false})", FieldType::new_facet({})},
  };
  // The options are compared as whole values, so a default that changes in an option the row does
  // not mention is noticed too.
  for (const Case& c : cases) {
    const JsonResult<FieldType> read = read_field_type(c.tag, c.options);
    // ASSERT rather than EXPECT, since the next line dereferences the result and a failed read
    // holds no FieldType.
    ASSERT_TRUE(read.ok()) << c.tag << " " << c.options << ": " << read.error().to_string();
    EXPECT_EQ(*read, c.expected) << c.tag << " " << c.options << "\n" << read->debug_string();
  }
}

// Covers input that must be refused, with the exact message. When several required keys are
// absent, the first in declared order is named: an empty ip_addr object reports `fast`, and adding
// fast and fieldnorms moves the report on to `stored`. Unknown keys may repeat freely, so in the
// row with `later` twice only the second `indexed` is an error.
TEST(FieldTypeTest, ReadErrorsGiveTheReaderMessages) {
  struct Case {
    std::string_view tag;
    std::string_view options;
    // The message alone, without a position, since the loop compares only that part of the error.
    std::string_view message;
  };
  // The fast option accepts either a boolean or an object with with_tokenizer. When neither form
  // fits, this one message is given whatever the cause, so a null, an empty object, a number in
  // place of the name and a repeated with_tokenizer all expect the same text.
  constexpr std::string_view kUntagged = "data did not match any variant of untagged enum FastFieldTextOptions";
  const Case cases[] = {
      // Tags.
      {R"("float")", "{}",
       "unknown variant `float`, expected one of `text`, `u64`, `i64`, `f64`, `bool`, `date`, `facet`, `bytes`, "
       "`json_object`, `ip_addr`"},
      {R"("Text")", "{}",
       "unknown variant `Text`, expected one of `text`, `u64`, `i64`, `f64`, `bool`, `date`, `facet`, `bytes`, "
       "`json_object`, `ip_addr`"},
      {"5", "{}", "invalid type: integer `5`, expected string or map"},
      {"{}", "{}", "invalid value: map, expected map with a single key"},
      {R"({"u64": null, "i64": null})", "{}", "invalid value: map, expected map with a single key"},
      {R"({"u64": 1})", "{}", "invalid type: integer `1`, expected unit"},
      // Missing and duplicate keys.
      {R"("u64")", R"({"stored": true})", "missing field `indexed`"},
      {R"("u64")", R"({"indexed": true})", "missing field `stored`"},
      {R"("date")", R"({"indexed": true, "stored": true})", "missing field `fieldnorms`"},
      {R"("facet")", "{}", "missing field `stored`"},
      {R"("bytes")", R"({"indexed": true, "stored": true})", "missing field `fast`"},
      {R"("json_object")", R"({"stored": true})", "missing field `fast`"},
      {R"("ip_addr")", "{}", "missing field `fast`"},
      {R"("ip_addr")", R"({"fast": true, "fieldnorms": true})", "missing field `stored`"},
      {R"("ip_addr")", R"({"fast": true, "stored": true, "fieldnorms": true})", "missing field `indexed`"},
      {R"("ip_addr")", R"({"fast": true, "stored": true, "indexed": true})", "missing field `fieldnorms`"},
      {R"("text")", R"({"stored": true, "stored": false})", "duplicate field `stored`"},
      {R"("text")", R"({"indexing": {"record": "basic", "record": "freq"}})", "duplicate field `record`"},
      {R"("u64")", R"({"later": 1, "indexed": true, "later": 2, "indexed": true})", "duplicate field `indexed`"},
      // Values of the wrong kind.
      {R"("u64")", R"({"indexed": 1, "stored": true})", "invalid type: integer `1`, expected a boolean"},
      {R"("date")", R"({"indexed": true, "fieldnorms": null, "stored": true})",
       "invalid type: null, expected a boolean"},
      {R"("ip_addr")", R"({"fast": true, "stored": true, "indexed": true, "fieldnorms": null})",
       "invalid type: null, expected a boolean"},
      {R"("text")", R"({"indexing": {"tokenizer": 3}})", "invalid type: integer `3`, expected a string"},
      {R"("text")", R"({"indexing": {"record": "positions"}})",
       "unknown variant `positions`, expected one of `basic`, `freq`, `position`"},
      {R"("date")", R"({"indexed": true, "fieldnorms": true, "stored": true, "precision": "hours"})",
       "unknown variant `hours`, expected one of `seconds`, `milliseconds`, `microseconds`, `nanoseconds`"},
      {R"("text")", R"({"indexing": true})", "invalid type: boolean `true`, expected struct TextFieldIndexing"},
      // Options that are not an object.
      {R"("text")", R"("x")", R"(invalid type: string "x", expected struct TextOptions)"},
      {R"("u64")", "true", "invalid type: boolean `true`, expected struct NumericOptionsDeser"},
      {R"("date")", "null", "invalid type: null, expected struct DateOptions"},
      {R"("facet")", "1", "invalid type: integer `1`, expected struct FacetOptions"},
      {R"("bytes")", "1", "invalid type: integer `1`, expected struct BytesOptionsDeser"},
      {R"("json_object")", "1", "invalid type: integer `1`, expected struct JsonObjectOptions"},
      {R"("ip_addr")", "1", "invalid type: integer `1`, expected struct IpAddrOptions"},
      // Positional arrays too short for a required key.
      {R"("u64")", "[]", "invalid length 0, expected struct NumericOptionsDeser with 5 elements"},
      {R"("u64")", "[true, null, false]", "invalid length 3, expected struct NumericOptionsDeser with 5 elements"},
      {R"("date")", "[true]", "invalid length 1, expected struct DateOptions with 5 elements"},
      // The count is that of the elements given, also when an optional key
      // lies between them and the missing one.
      {R"("date")", "[true, true]", "invalid length 2, expected struct DateOptions with 5 elements"},
      {R"("json_object")", "[true]", "invalid length 1, expected struct JsonObjectOptions with 4 elements"},
      {R"("facet")", "[]", "invalid length 0, expected struct FacetOptions with 1 element"},
      {R"("bytes")", "[true]", "invalid length 1, expected struct BytesOptionsDeser with 4 elements"},
      {R"("json_object")", "[]", "invalid length 0, expected struct JsonObjectOptions with 4 elements"},
      {R"("ip_addr")", "[true, true, true]", "invalid length 3, expected struct IpAddrOptions with 4 elements"},
      // The fast option of text and JSON fields.
      {R"("text")", R"({"fast": "raw"})", kUntagged},
      {R"("text")", R"({"fast": {}})", kUntagged},
      {R"("text")", R"({"fast": null})", kUntagged},
      {R"("text")", R"({"fast": 1})", kUntagged},
      {R"("text")", R"({"fast": ["raw"]})", kUntagged},
      {R"("text")", R"({"fast": {"with_tokenizer": 1}})", kUntagged},
      {R"("text")", R"({"fast": {"with_tokenizer": "a", "with_tokenizer": "b"}})", kUntagged},
      {R"("json_object")", R"({"stored": true, "fast": {"other": "raw"}})", kUntagged},
  };
  for (const Case& c : cases) {
    const JsonResult<FieldType> read = read_field_type(c.tag, c.options);
    // Stops at the first row that is wrongly accepted, because error() on the next line is
    // meaningful only for a failed read.
    ASSERT_FALSE(read.ok()) << c.tag << " " << c.options;
    EXPECT_EQ(read.error().message, c.message) << c.tag << " " << c.options;
  }
}

// Options may also be an array whose elements are matched to keys by position. That makes the
// declared order of the members part of the accepted input: reordering them would give old arrays
// a new meaning without any error.
TEST(FieldTypeTest, PositionalArraysReadInDeclaredOrder) {
  // The five elements are indexed, fieldnorms, fast, stored and precision. The values alternate,
  // so swapping two neighbouring flags changes the result; only indexed, fast and the precision
  // are expected to be set.
  const JsonResult<FieldType> date = read_field_type(R"("date")", R"([true, false, true, false, "nanoseconds"])");
  ASSERT_TRUE(date.ok()) << date.error().to_string();
  EXPECT_EQ(*date, FieldType::new_date({.indexed = true, .fast = true, .precision = DateTimePrecision::kNanoseconds}));

  // Null leaves indexing unset and true sets stored. The array ends there, which is allowed
  // because the remaining text options, fast and coerce, have defaults.
  const JsonResult<FieldType> text = read_field_type(R"("text")", R"([null, true])");
  ASSERT_TRUE(text.ok()) << text.error().to_string();
  EXPECT_EQ(*text, FieldType::new_str({.stored = true}));

  // Surplus elements are refused.
  EXPECT_FALSE(read_field_type(R"("facet")", "[true, false]").ok());
  // A numeric field takes five elements, and the first five here are acceptable on their own, null
  // for fieldnorms included, so it is the sixth that causes the refusal.
  EXPECT_FALSE(read_field_type(R"("u64")", "[true, null, false, true, false, true]").ok());
}

// Checks the written form byte by byte and then that reading it gives an equal FieldType. Both
// halves are needed: the round trip alone would miss a renamed key as long as reader and writer
// agreed on it, and the text alone would not show that the reader accepts it.
TEST(FieldTypeTest, WritesMembersInFormatOrderAndReadsThemBack) {
  struct Case {
    FieldType field_type;
    std::string_view json;
  };
  // Some options depend on their value for whether they are written. coerce appears only when
  // true, so the u64 row has no such key and the i64 row does. An unset indexing is left out for
  // text but written as null for json_object. The round trip works because the reader gives an
  // absent coerce or indexing the same value the writer left out.
  const Case cases[] = {
      {FieldType::new_str({}), R"({"type":"text","options":{"stored":false,"fast":false}})"},
      {FieldType::new_str({.indexing = indexing("jieba_nohmm", IndexRecordOption::kWithFreqsAndPositions),
                           .stored = true,
                           .fast = FastFieldTextOptions::enabled_with_tokenizer(TokenizerName("raw")),
                           .coerce = true}),
       R"({"type":"text","options":{"indexing":{"record":"position","fieldnorms":true,"tokenizer":"jieba_nohmm"},)"
       R"("stored":true,"fast":{"with_tokenizer":"raw"},"coerce":true}})"},
      {FieldType::new_u64({.indexed = true, .fieldnorms = true, .fast = true}),
       R"({"type":"u64","options":{"indexed":true,"fieldnorms":true,"fast":true,"stored":false}})"},
      {FieldType::new_i64({.stored = true, .coerce = true}),
       R"({"type":"i64","options":{"indexed":false,"fieldnorms":false,"fast":false,"stored":true,"coerce":true}})"},
      {FieldType::new_f64({.fast = true}),
       R"({"type":"f64","options":{"indexed":false,"fieldnorms":false,"fast":true,"stored":false}})"},
      {FieldType::new_bool({.indexed = true}),
       R"({"type":"bool","options":{"indexed":true,"fieldnorms":false,"fast":false,"stored":false}})"},
      {FieldType::new_date({.indexed = true, .fieldnorms = true, .precision = DateTimePrecision::kMilliseconds}),
       R"({"type":"date","options":{"indexed":true,"fieldnorms":true,"fast":false,"stored":false,)"
       R"("precision":"milliseconds"}})"},
      {FieldType::new_facet({.stored = true}), R"({"type":"facet","options":{"stored":true}})"},
      {FieldType::new_bytes({.fieldnorms = true, .stored = true}),
       R"({"type":"bytes","options":{"indexed":false,"fieldnorms":true,"fast":false,"stored":true}})"},
      {FieldType::new_json_object({}),
       R"({"type":"json_object","options":{"stored":false,"indexing":null,"fast":false,"expand_dots_enabled":false}})"},
      {FieldType::new_json_object({.stored = true,
                                   .indexing = indexing("default", IndexRecordOption::kWithFreqs, false),
                                   .fast = FastFieldTextOptions::is_enabled(true),
                                   .expand_dots_enabled = true}),
       R"({"type":"json_object","options":{"stored":true,"indexing":{"record":"freq","fieldnorms":false,)"
       R"("tokenizer":"default"},"fast":true,"expand_dots_enabled":true}})"},
      {FieldType::new_ip_addr({.fast = true, .indexed = true}),
       R"({"type":"ip_addr","options":{"fast":true,"stored":false,"indexed":true,"fieldnorms":false}})"},
  };
  for (const Case& c : cases) {
    const std::string written = write_field_type(c.field_type);
    EXPECT_EQ(written, c.json);
    // Read back the two members of what was written.
    JsonReader reader(written);
    ASSERT_TRUE(reader.begin_object().ok());
    // The two keys are asked for in this fixed order, so the check also fails if the options were
    // written before the type.
    ASSERT_EQ(*reader.next_key(), "type");
    // Takes the raw text of the value, quotes included, which is the form read_field_type expects
    // for a tag. Both captured views are used while `written` is still alive in this iteration.
    const std::string_view tag = *reader.capture_value();
    ASSERT_EQ(*reader.next_key(), "options");
    const std::string_view options = *reader.capture_value();
    // Going through the same helper as the reading tests means the written options are parsed
    // under the code from the written tag, not under one the test already knows.
    const JsonResult<FieldType> read = read_field_type(tag, options);
    ASSERT_TRUE(read.ok()) << written << ": " << read.error().to_string();
    EXPECT_EQ(*read, c.field_type) << written;
  }
}

// Shows how the four flags are derived, which is not the same for each kind. A flag query can
// depend on more than the option of the same name, and some kinds give a fixed answer.
TEST(FieldTypeTest, FlagsByKind) {
  struct Case {
    // Names the row in failure messages, as a row of four booleans would be hard to recognise.
    std::string_view what;
    FieldType field_type;
    bool has_fieldnorms;
    bool is_indexed;
    bool is_fast;
    bool is_stored;
  };
  // For text, u64 and date, has_fieldnorms needs the field to be indexed as well: u64 with
  // fieldnorms alone gives false. Bytes and ip_addr report the option as it is, so the same
  // setting gives true. A facet with no options set is still indexed and fast. A json_object has
  // no field norms even though its indexing options here carry fieldnorms true.
  const Case cases[] = {
      {"text not indexed", FieldType::new_str({.stored = true}), false, false, false, true},
      {"text indexed", FieldType::new_str({.indexing = indexing("raw", IndexRecordOption::kBasic)}), true, true,
       false, false},
      {"text indexed without norms", FieldType::new_str({.indexing = indexing("raw", IndexRecordOption::kBasic, false)}),
       false, true, false, false},
      {"text fast with tokenizer",
       FieldType::new_str({.fast = FastFieldTextOptions::enabled_with_tokenizer(TokenizerName("raw"))}), false,
       false, true, false},
      {"u64 norms but not indexed", FieldType::new_u64({.fieldnorms = true}), false, false, false, false},
      {"u64 indexed with norms", FieldType::new_u64({.indexed = true, .fieldnorms = true, .fast = true}), true, true,
       true, false},
      {"date norms but not indexed", FieldType::new_date({.fieldnorms = true}), false, false, false, false},
      {"bytes norms but not indexed", FieldType::new_bytes({.fieldnorms = true}), true, false, false, false},
      {"ip norms but not indexed", FieldType::new_ip_addr({.fieldnorms = true}), true, false, false, false},
      {"facet", FieldType::new_facet({}), false, true, true, false},
      {"json indexed", FieldType::new_json_object({.indexing = indexing("default", IndexRecordOption::kBasic)}),
       false, true, false, false},
  };
  // The four queries are checked with EXPECT, so a single run shows all flags that are off in a
  // row.
  for (const Case& c : cases) {
    EXPECT_EQ(c.field_type.has_fieldnorms(), c.has_fieldnorms) << c.what;
    EXPECT_EQ(c.field_type.is_indexed(), c.is_indexed) << c.what;
    EXPECT_EQ(c.field_type.is_fast(), c.is_fast) << c.what;
    EXPECT_EQ(c.field_type.is_stored(), c.is_stored) << c.what;
  }
}

// set_stored returns a changed copy and leaves the object it is called on alone, which lets it be
// chained onto a const or temporary value.
TEST(FieldTypeTest, SetStoredChangesOnlyStored) {
  const TextOptions segmented{.indexing = indexing("jieba_nohmm", IndexRecordOption::kWithFreqsAndPositions)};
  const TextOptions stored = segmented.set_stored();
  EXPECT_TRUE(stored.stored);
  EXPECT_FALSE(segmented.stored);
  // Starting from the original and changing one member makes the comparison cover the other
  // members too: a copy that lost its indexing or switched on fast would not be equal.
  TextOptions expected = segmented;
  expected.stored = true;
  EXPECT_EQ(stored, expected);
}

// Fixes both debug layouts, the one-line form and the indented form chosen by passing true. The
// escaped backslashes and quotes belong to the C++ literals, not to the expected text.
TEST(FieldTypeTest, DebugTexts) {
  const TextOptions segmented =
      TextOptions{.indexing = indexing("jieba_nohmm", IndexRecordOption::kWithFreqsAndPositions)}.set_stored();
  EXPECT_EQ(segmented.debug_string(),
            "TextOptions { indexing: Some(TextFieldIndexing { record: WithFreqsAndPositions, fieldnorms: true, "
            "tokenizer: TokenizerName(\"jieba_nohmm\") }), stored: true, fast: IsEnabled(false), coerce: false }");
  // The text of the FieldType is the text of its options in parentheses after the kind's debug
  // name, so it is composed from the string checked just above instead of being spelled out again.
  EXPECT_EQ(FieldType::new_str(segmented).debug_string(), "Str(" + segmented.debug_string() + ")");
  // In the indented form each nesting level adds four spaces, and each member or wrapped value
  // ends in a comma, the last one included. The one-line form has no trailing commas. Even a
  // single wrapped value, such as the false inside IsEnabled, gets lines of its own.
  EXPECT_EQ(FieldType::new_str(segmented).debug_string(true),
            "Str(\n"
            "    TextOptions {\n"
            "        indexing: Some(\n"
            "            TextFieldIndexing {\n"
            "                record: WithFreqsAndPositions,\n"
            "                fieldnorms: true,\n"
            "                tokenizer: TokenizerName(\n"
            "                    \"jieba_nohmm\",\n"
            "                ),\n"
            "            },\n"
            "        ),\n"
            "        stored: true,\n"
            "        fast: IsEnabled(\n"
            "            false,\n"
            "        ),\n"
            "        coerce: false,\n"
            "    },\n"
            ")");

  struct Case {
    FieldType field_type;
    std::string_view debug;
  };
  // Debug text lists an option whatever its value, unlike the JSON: coerce: false is printed here
  // but not written there, and an unset indexing prints as None. The first row uses a tokenizer
  // name containing a quote, a"b, to check that it comes out escaped.
  const Case cases[] = {
      {FieldType::new_str({.fast = FastFieldTextOptions::enabled_with_tokenizer(TokenizerName("a\"b"))}),
       "Str(TextOptions { indexing: None, stored: false, fast: EnabledWithTokenizer { with_tokenizer: "
       "TokenizerName(\"a\\\"b\") }, coerce: false })"},
      {FieldType::new_u64({.indexed = true, .stored = true}),
       "U64(NumericOptions { indexed: true, fieldnorms: false, fast: false, stored: true, coerce: false })"},
      {FieldType::new_date({.fast = true, .precision = DateTimePrecision::kNanoseconds}),
       "Date(DateOptions { indexed: false, fieldnorms: false, fast: true, stored: false, precision: Nanoseconds })"},
      {FieldType::new_facet({.stored = true}), "Facet(FacetOptions { stored: true })"},
      {FieldType::new_bytes({}), "Bytes(BytesOptions { indexed: false, fieldnorms: false, fast: false, stored: false })"},
      {FieldType::new_json_object({.expand_dots_enabled = true}),
       "JsonObject(JsonObjectOptions { stored: false, indexing: None, fast: IsEnabled(false), "
       "expand_dots_enabled: true })"},
      {FieldType::new_ip_addr({.fast = true}),
       "IpAddr(IpAddrOptions { fast: true, stored: false, indexed: false, fieldnorms: false })"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.field_type.debug_string(), c.debug);

  // The smallest indented case: one struct with one member, which still gets the full set of line
  // breaks and trailing commas.
  EXPECT_EQ(FieldType::new_facet({}).debug_string(true),
            "Facet(\n    FacetOptions {\n        stored: false,\n    },\n)");
}

}  // namespace
}  // namespace quillon
