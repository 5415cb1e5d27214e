/*
 * Pins down the observable behaviour of JsonReader and its record helpers: decoded values, exact
 * error messages, line and column, and the eof flag. Table-driven tests feed literal texts through
 * small wrappers, which run one read, then check the end of the text, and hand the result to
 * expect_error. The record tests define miniature structs whose readers pass a field table and a
 * callback to read_struct, and all of these share one JsonReader by reference, so each callback
 * must consume its member's value before returning. The expected columns are byte counts, so
 * editing an input usually means recounting its column.
 */
#include "engine/json/json_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace quillon {
namespace {

// One malformed input with the error it must produce. Lines start at 1. The column is the number
// of bytes of that line taken so far, so an empty text fails at column 0, while an unexpected byte
// is itself counted: "x" fails at column 1.
struct ErrorCase {
  std::string text;
  std::string message;
  uint64_t line;
  uint64_t column;
};

// Takes JsonResult<void> so that one helper serves every reader; callers with a value-carrying
// result pass on just its error. It must return void because ASSERT_FALSE does a plain return.
void expect_error(const JsonResult<void>& result, const ErrorCase& c) {
  // If the read succeeded there is no error to look at, so this leaves the helper before error()
  // is called. It does not end the calling test, whose loop goes on with the next case.
  ASSERT_FALSE(result.ok()) << "input: " << c.text;
  EXPECT_EQ(result.error().message, c.message) << "input: " << c.text;
  EXPECT_EQ(result.error().line, c.line) << "input: " << c.text;
  EXPECT_EQ(result.error().column, c.column) << "input: " << c.text;
}

// Reads one whole value in full, then the end of the text.
JsonResult<void> read_whole(std::string_view text) {
  JsonReader reader(text);
  // capture_value checks the value as strictly as a typed read would, including number range,
  // escapes and UTF-8, which is what separates this wrapper from skip_whole.
  QUILLON_TRY(reader.capture_value());
  // Without this step "{} x" and "1 2" would pass, since the reader stops right after the first
  // value.
  return reader.end_of_input();
}

// Skips one value (as an ignored member is skipped), then the end of the text.
JsonResult<void> skip_whole(std::string_view text) {
  JsonReader reader(text);
  QUILLON_TRY(reader.skip_value());
  return reader.end_of_input();
}

TEST(JsonReaderTest, SyntaxErrorsGiveMessageLineAndColumn) {
  const ErrorCase cases[] = {
      {"x", "expected value", 1, 1},
      {"", "EOF while parsing a value", 1, 0},
      {"   ", "EOF while parsing a value", 1, 3},
      {"{", "EOF while parsing an object", 1, 1},
      {"{\"a\"", "EOF while parsing an object", 1, 4},
      {"{\"a\":", "EOF while parsing a value", 1, 5},
      {"{\"a\":1", "EOF while parsing an object", 1, 6},
      {"{\"a\":1,", "EOF while parsing a value", 1, 7},
      {"[", "EOF while parsing a list", 1, 1},
      {"[1", "EOF while parsing a list", 1, 2},
      {"[1,", "EOF while parsing a value", 1, 3},
      {"\"abc", "EOF while parsing a string", 1, 4},
      {"{1:2}", "key must be a string", 1, 2},
      {"{\"a\":1,2:3}", "key must be a string", 1, 8},
      {"{\"a\" 1}", "expected `:`", 1, 6},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}`", 1, 8},
      {"[1 2]", "expected `,` or `]`", 1, 4},
      {"[1,]", "trailing comma", 1, 4},
      {"{\"a\":1,}", "trailing comma", 1, 8},
      {"{} x", "trailing characters", 1, 4},
      {"1 2", "trailing characters", 1, 3},
      {"[,1]", "expected value", 1, 2},
      {"nul", "EOF while parsing a value", 1, 3},
      {"nulx", "expected ident", 1, 4},
      {"tru", "EOF while parsing a value", 1, 3},
      {"fals", "EOF while parsing a value", 1, 4},
      {"01", "invalid number", 1, 2},
      {"-", "EOF while parsing a value", 1, 1},
      {"-x", "invalid number", 1, 2},
      {"1.", "EOF while parsing a value", 1, 2},
      {"1.x", "invalid number", 1, 3},
      {"1e", "EOF while parsing a value", 1, 2},
      {"1e+x", "invalid number", 1, 4},
      {"1e400", "number out of range", 1, 5},
      {"[-1.5e400]", "number out of range", 1, 9},
      // The exponent stops being read at the digit that overflows i32.
      {"1e99999999999", "number out of range", 1, 12},
      {"\"a\x01" "b\"", "control character (\\u0000-\\u001F) found while parsing a string", 1, 3},
      {"\"a\\qb\"", "invalid escape", 1, 4},
      {"\"\\uZZZZ\"", "invalid escape", 1, 7},
      {"\"\\u12", "EOF while parsing a string", 1, 5},
      {"\"\\", "EOF while parsing a string", 1, 2},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape", 1, 7},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape", 1, 13},
      {"\"\\uD800x\"", "unexpected end of hex escape", 1, 8},
      {"\"\\uD800", "EOF while parsing a string", 1, 7},
      {"\"\xff\"", "invalid unicode code point", 1, 3},
      {"\"\xed\xa0\x80\"", "invalid unicode code point", 1, 5},
  };
  // The text serves both as the input and as the label in failure messages.
  for (const ErrorCase& c : cases) expect_error(read_whole(c.text), c);
}

TEST(JsonReaderTest, ColumnsRestartAfterEachLineFeed) {
  const ErrorCase cases[] = {
      {"{\n  \"a\": 1,\n  \"b\": x\n}", "expected value", 3, 8},
      {"[\n1,\n\n]", "trailing comma", 4, 1},
      {"{\n", "EOF while parsing an object", 2, 0},
      // A raw line feed inside a string is reported just after it, at the
      // start of the next line.
      {"[\"a\nb\"]", "control character (\\u0000-\\u001F) found while parsing a string", 2, 0},
      {"{}\r\n\r\n  x", "trailing characters", 3, 3},
  };
  for (const ErrorCase& c : cases) expect_error(read_whole(c.text), c);
}

// Skipping an ignored member checks less than reading it, and words some
// errors differently (a control character is placed at itself, not after).
TEST(JsonReaderTest, SkippingChecksSyntaxOnly) {
  // Several inputs also appear in the full-read table with another outcome: "[1,]" is "trailing
  // comma" there and "expected value" here, and "-" is a truncated value there and "invalid
  // number" here. Keep the two tables apart, as neither set of messages can stand in for the
  // other.
  const ErrorCase cases[] = {
      {"[1,]", "expected value", 1, 4},
      {"{\"a\":1,}", "key must be a string", 1, 8},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string", 1, 2},
      {"-", "invalid number", 1, 1},
      {"1.", "invalid number", 1, 2},
      {"1e", "invalid number", 1, 2},
      {"[1 2]", "expected `,` or `]`", 1, 4},
      {"{\"a\" 1}", "expected `:`", 1, 6},
      {"{\"a\":1 2}", "expected `,` or `}`", 1, 8},
      {"[[]", "EOF while parsing a list", 1, 3},
      {"{\"a\":{}", "EOF while parsing an object", 1, 7},
      {"[] 1", "trailing characters", 1, 4},
      {"\"\\uZZZZ\"", "invalid escape", 1, 7},
  };
  for (const ErrorCase& c : cases) expect_error(skip_whole(c.text), c);

  // A full read rejects the first three of these: the number overflows a double, the surrogate has
  // no partner and the byte is not UTF-8. Skipping checks none of that, so an ignored member
  // cannot fail a record for such reasons.
  for (const std::string_view ok : {"1e400", "\"\\uDC00\"", "\"\xff\"", "[1, {\"a\": [true, null]}, -0.5e-3]"}) {
    EXPECT_TRUE(skip_whole(ok).ok()) << ok;
  }
  // Skipping needs no recursion, so depth is not limited there.
  EXPECT_TRUE(skip_whole(std::string(1000, '[') + std::string(1000, ']')).ok());

  // The bracket inside the string must not close the array, and the blanks around the value and
  // the comma after it must stay out of the returned text.
  JsonReader reader("  [1, \"]\", {}]  ,");
  auto skipped = reader.skip_value();
  ASSERT_TRUE(skipped.ok());
  EXPECT_EQ(*skipped, "[1, \"]\", {}]");
}

TEST(JsonReaderTest, NestingDeeperThanTheLimitFails) {
  // Both texts are built from the limit, so changing kMaxDepth needs no change here.
  const size_t limit = JsonReader::kMaxDepth;
  const std::string ok = std::string(limit, '[') + std::string(limit, ']');
  EXPECT_TRUE(read_whole(ok).ok());
  const std::string deep = std::string(limit + 1, '[') + std::string(limit + 1, ']');
  // The error falls on the first bracket beyond the limit. With one byte per level, that bracket
  // stands at column limit + 1.
  expect_error(read_whole(deep), {deep, "recursion limit exceeded", 1, limit + 1});
}

TEST(JsonReaderTest, StringsDecodeEveryEscape) {
  struct Case {
    std::string json;
    std::string value;
  };
  // The surrogate pair d83d/de00 combines to 0x10000 + (0x3d << 10) + 0x200 = 0x1f600, which takes
  // four UTF-8 bytes, and dbff/dfff gives the highest code point, 0x10ffff. The zero byte is
  // appended separately because building a std::string from a literal stops at the first zero. A
  // raw 0x7f is allowed, as the control character rule ends at 0x1f.
  const Case cases[] = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u4E2D\u0000")", std::string("A\xc3\xa9\xe4\xb8\xad") + '\0'},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\uDBFF\uDFFF")", "\xf4\x8f\xbf\xbf"},
      {"\"\xe4\xb8\xad\xe6\x96\x87 \x7f\"", "\xe4\xb8\xad\xe6\x96\x87 \x7f"},
      {R"("")", ""},
  };
  for (const Case& c : cases) {
    JsonReader reader(c.json);
    auto value = reader.read_string();
    // The streamed message is evaluated only when the assertion fails, so error() is not called on
    // a good result.
    ASSERT_TRUE(value.ok()) << c.json << ": " << value.error().to_string();
    EXPECT_EQ(*value, c.value) << c.json;
    // Shows that the closing quote was consumed along with the string.
    EXPECT_TRUE(reader.end_of_input().ok());
  }
}

TEST(JsonReaderTest, NumbersKeepTheirKinds) {
  struct Case {
    std::string json;
    JsonNumber value;
  };
  // Integers without a sign come back as uint64_t, negative ones as int64_t, and whatever fits
  // neither falls back to double. A fraction or exponent gives a double even for a whole value, as
  // 1E+2 does. Underflow gives zero rather than an error, and a zero mantissa stays zero however
  // large the exponent is.
  const Case cases[] = {
      {"0", uint64_t{0}},
      {"18446744073709551615", std::numeric_limits<uint64_t>::max()},
      {"-5", int64_t{-5}},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"-9223372036854775809", -9223372036854775809.0},
      {"18446744073709551616", 18446744073709551616.0},
      {"1.5", 1.5},
      {"1E+2", 100.0},
      {"25e-1", 2.5},
      {"0.1", 0.1},
      {"2e-400", 0.0},
      {"0e99999999999", 0.0},
      {"1e-99999999999", 0.0},
  };
  for (const Case& c : cases) {
    JsonReader reader(c.json);
    auto n = reader.read_number();
    ASSERT_TRUE(n.ok()) << c.json << ": " << n.error().to_string();
    // Comparing variants also compares which alternative is held, so the right number in the wrong
    // kind fails. This matters for -9223372036854775809, whose nearest double equals the smallest
    // int64_t in value.
    EXPECT_EQ(*n, c.value) << c.json;
  }
  // Negative zero needs its own check because 0.0 == -0.0 holds, so the table's comparison could
  // not notice a lost sign. An integer type could not carry that sign, hence the double.
  JsonReader negative_zero("-0");
  auto n = negative_zero.read_number();
  ASSERT_TRUE(n.ok());
  ASSERT_TRUE(std::holds_alternative<double>(*n));
  EXPECT_TRUE(std::signbit(std::get<double>(*n)));
}

TEST(JsonReaderTest, ErrorRenderings) {
  // to_string appends the position to the bare message, while debug_string puts the message in
  // quotes and escapes the quotes inside it.
  const JsonError placed{"missing field `opstamp`", 1, 23};
  EXPECT_EQ(placed.to_string(), "missing field `opstamp` at line 1 column 23");
  EXPECT_EQ(placed.debug_string(), "Error(\"missing field `opstamp`\", line: 1, column: 23)");
  const JsonError quoted{"invalid type: string \"a\", expected u32", 2, 0};
  EXPECT_EQ(quoted.debug_string(), "Error(\"invalid type: string \\\"a\\\", expected u32\", line: 2, column: 0)");
  // An error made without a position prints its message alone, with no "at line" part. Errors in
  // this state can be given a place later by the record reader.
  const JsonError unplaced = JsonError::custom("data did not match any variant of untagged enum X");
  EXPECT_FALSE(unplaced.has_position());
  EXPECT_EQ(unplaced.to_string(), "data did not match any variant of untagged enum X");
  EXPECT_FALSE(placed.without_position().has_position());
}

TEST(JsonReaderTest, RecordVocabulary) {
  struct Case {
    JsonError error;
    std::string message;
  };
  // The four list sizes select different wordings: none says "there are no variants", one names
  // it, two are joined by "or", and three or more follow "expected one of".
  const std::span<const std::string_view> none;
  const std::string_view one[] = {"a"};
  const std::string_view two[] = {"none", "lz4"};
  const std::string_view three[] = {"basic", "freq", "position"};
  // Floating values keep a mark of their kind: 1.0 prints as `1.0`, so it cannot be mistaken for
  // the integer `1`, and 1e21 keeps its exponent form. Quotes and line feeds in a reported string
  // are escaped, which keeps the message on one line.
  const Case cases[] = {
      {JsonError::invalid_type(Unexpected::null(), "u32"), "invalid type: null, expected u32"},
      {JsonError::invalid_type(Unexpected::boolean(true), "a string"),
       "invalid type: boolean `true`, expected a string"},
      {JsonError::invalid_type(Unexpected::unsigned_integer(5), "a boolean"),
       "invalid type: integer `5`, expected a boolean"},
      {JsonError::invalid_type(Unexpected::signed_integer(-5), "a boolean"),
       "invalid type: integer `-5`, expected a boolean"},
      {JsonError::invalid_type(Unexpected::floating(1.5), "u64"), "invalid type: floating point `1.5`, expected u64"},
      {JsonError::invalid_type(Unexpected::floating(1.0), "u64"), "invalid type: floating point `1.0`, expected u64"},
      {JsonError::invalid_type(Unexpected::floating(1e21), "u64"), "invalid type: floating point `1e21`, expected u64"},
      {JsonError::invalid_type(Unexpected::string("a\"b\n"), "u64"),
       "invalid type: string \"a\\\"b\\n\", expected u64"},
      {JsonError::invalid_type(Unexpected::sequence(), "struct Schema"),
       "invalid type: sequence, expected struct Schema"},
      {JsonError::invalid_type(Unexpected::map(), "a sequence"), "invalid type: map, expected a sequence"},
      {JsonError::invalid_value(Unexpected::unsigned_integer(4294967296), "u32"),
       "invalid value: integer `4294967296`, expected u32"},
      {JsonError::invalid_length(4, "struct Token with 5 elements"),
       "invalid length 4, expected struct Token with 5 elements"},
      {JsonError::missing_field("fast"), "missing field `fast`"},
      {JsonError::duplicate_field("stored"), "duplicate field `stored`"},
      {JsonError::unknown_variant("x", none), "unknown variant `x`, there are no variants"},
      {JsonError::unknown_variant("x", one), "unknown variant `x`, expected `a`"},
      {JsonError::unknown_variant("brotli", two), "unknown variant `brotli`, expected `none` or `lz4`"},
      {JsonError::unknown_variant("positions", three),
       "unknown variant `positions`, expected one of `basic`, `freq`, `position`"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.message, c.message);
    // None of these constructors knows where the reader stands, so a position has to be added
    // afterwards.
    EXPECT_FALSE(c.error.has_position());
  }
}

// ---- Small records shaped like the engine's ----

struct DeleteMetaLike {
  uint32_t num_deleted_docs = 0;
  uint64_t opstamp = 0;
};

// Expects the reader to stand before the record and leaves it just after. It does not check for
// the end of the text, so it can also read a record nested in another one, as read_segment does.
JsonResult<DeleteMetaLike> read_delete_meta(JsonReader& reader) {
  // The order matters twice: the callback receives the index into this table, and a record written
  // as an array supplies its values in the same order. The flag marks a field whose absence is an
  // error.
  static constexpr JsonField kFields[] = {{"num_deleted_docs", true}, {"opstamp", true}};
  DeleteMetaLike out;
  // read_struct handles the braces, keys, commas, duplicates, unknown members and missing fields.
  // The callback just reads the value of field i, and an error it returns ends the record.
  QUILLON_TRY(read_struct(reader, "struct DeleteMeta", kFields, [&](size_t i) -> JsonResult<void> {
    if (i == 0) {
      QUILLON_TRY_ASSIGN(out.num_deleted_docs, reader.read_u32());
    } else {
      QUILLON_TRY_ASSIGN(out.opstamp, reader.read_u64());
    }
    return {};
  }));
  return out;
}

JsonResult<DeleteMetaLike> read_delete_meta_text(std::string_view text) {
  JsonReader reader(text);
  QUILLON_TRY_ASSIGN(DeleteMetaLike out, read_delete_meta(reader));
  QUILLON_TRY(reader.end_of_input());
  return out;
}

// Drops the value and keeps the outcome, so that expect_error can take the result.
JsonResult<void> as_void(const JsonResult<DeleteMetaLike>& r) {
  if (r.ok()) return {};
  return r.error();
}

TEST(JsonStructTest, ReadsObjectsInAnyOrderAndPositionalArrays) {
  // Unknown members are passed over wherever they stand, and the array form maps 3 and 1345 to the
  // fields by position.
  for (const std::string_view text :
       {R"({"num_deleted_docs": 3, "opstamp": 1345})", R"({"opstamp":1345,"num_deleted_docs":3})",
        R"({"extra": [1, {"x": null}], "opstamp": 1345, "num_deleted_docs": 3, "more": "\u00e9"})",
        R"( [3, 1345] )"}) {
    auto meta = read_delete_meta_text(text);
    ASSERT_TRUE(meta.ok()) << text << ": " << meta.error().to_string();
    EXPECT_EQ(meta->num_deleted_docs, 3u) << text;
    EXPECT_EQ(meta->opstamp, 1345u) << text;
  }
}

TEST(JsonStructTest, RecordErrorsLandAfterTheRecord) {
  // Errors about a record count the bytes consumed, so a refused container is reported before its
  // bracket. In {"num_deleted_docs": [3]} the 21 bytes up to the blank have been taken, giving 21,
  // whereas the scalar 4294967296 in the same place is read first, giving 21 + 10 = 31. A short
  // array is judged after its closing bracket, a long one at the first surplus element.
  const ErrorCase cases[] = {
      // A missing field is noticed at the closing brace, after consuming it.
      {"{}", "missing field `num_deleted_docs`", 1, 2},
      {R"({"num_deleted_docs": 3})", "missing field `opstamp`", 1, 23},
      {"{\"opstamp\": 1\n}", "missing field `num_deleted_docs`", 2, 1},
      // A duplicate is noticed right after its key (and the blanks after it).
      {R"({"num_deleted_docs": 3, "num_deleted_docs": 4})", "duplicate field `num_deleted_docs`", 1, 42},
      {R"({"num_deleted_docs": 3, "num_deleted_docs" : 4})", "duplicate field `num_deleted_docs`", 1, 43},
      // Scalars are judged right after they are read; arrays and objects
      // before they are opened.
      {R"({"num_deleted_docs": 4294967296, "opstamp": 1})", "invalid value: integer `4294967296`, expected u32", 1,
       31},
      {R"({"num_deleted_docs": -1, "opstamp": 1})", "invalid value: integer `-1`, expected u32", 1, 23},
      {R"({"num_deleted_docs": 1.5})", "invalid type: floating point `1.5`, expected u32", 1, 24},
      {R"({"num_deleted_docs": "3"})", "invalid type: string \"3\", expected u32", 1, 24},
      {R"({"num_deleted_docs": [3]})", "invalid type: sequence, expected u32", 1, 21},
      {R"({"num_deleted_docs": {}})", "invalid type: map, expected u32", 1, 21},
      {R"({"num_deleted_docs": null})", "invalid type: null, expected u32", 1, 25},
      {R"({"num_deleted_docs": true})", "invalid type: boolean `true`, expected u32", 1, 25},
      {R"({"opstamp": 18446744073709551616})", "invalid type: floating point `1.8446744073709552e19`, expected u64",
       1, 32},
      {R"({"opstamp": -0})", "invalid type: floating point `-0.0`, expected u64", 1, 14},
      // Positional form.
      {"[3]", "invalid length 1, expected struct DeleteMeta with 2 elements", 1, 3},
      {"[ ]", "invalid length 0, expected struct DeleteMeta with 2 elements", 1, 3},
      {"[3, 1345, 7]", "trailing characters", 1, 11},
      {"[3, 1345,]", "trailing comma", 1, 10},
      // Neither object nor array.
      {"\"x\"", "invalid type: string \"x\", expected struct DeleteMeta", 1, 3},
      {"5", "invalid type: integer `5`, expected struct DeleteMeta", 1, 1},
      {"null", "invalid type: null, expected struct DeleteMeta", 1, 4},
      {"", "EOF while parsing a value", 1, 0},
      {R"({"num_deleted_docs": 3, "opstamp": 1345)", "EOF while parsing an object", 1, 39},
      {R"({"num_deleted_docs": 3, "opstamp": 1345} x)", "trailing characters", 1, 42},
  };
  for (const ErrorCase& c : cases) expect_error(as_void(read_delete_meta_text(c.text)), c);
}

// A text that stops early is told apart from a malformed one, whichever way
// the value was being read; errors of record logic and relayed errors never
// count as a truncated text.
TEST(JsonReaderTest, TruncatedTextIsToldApartFromMalformedText) {
  struct Case {
    std::string text;
    bool eof;
  };
  const Case cases[] = {
      {"", true},          {"   ", true},    {"{", true},       {"{\"a\"", true},      {"{\"a\":", true},
      {"[1", true},        {"[1,", true},    {"\"ab", true},     {"\"\\u12", true},     {"\"\\uD800", true},
      {"nul", true},       {"1.", true},     {"-", true},       {"x", false},          {"[1,]", false},
      {"{} x", false},     {"01", false},    {"1e400", false},  {"{\"a\" 1}", false},  {"\"a\x01\"", false},
  };
  for (const Case& c : cases) {
    auto read = read_whole(c.text);
    ASSERT_FALSE(read.ok()) << c.text;
    EXPECT_EQ(read.error().eof, c.eof) << c.text << ": " << read.error().to_string();
  }
  // Skipping must set the flag too, although it takes a different way through nested containers
  // and strings.
  for (const std::string_view text : {"[[", "{\"a\":[", "\"a"}) {
    auto skipped = skip_whole(text);
    ASSERT_FALSE(skipped.ok()) << text;
    EXPECT_TRUE(skipped.error().eof) << text;
  }

  // The text ends after a key, so the missing colon and value count as truncation, not as a
  // missing field.
  auto truncated = read_delete_meta_text(R"({"num_deleted_docs": 3, "opstamp")");
  ASSERT_FALSE(truncated.ok());
  EXPECT_EQ(truncated.error().message, "EOF while parsing an object");
  EXPECT_TRUE(truncated.error().eof);
  auto missing = read_delete_meta_text(R"({"num_deleted_docs": 3})");
  ASSERT_FALSE(missing.ok());
  // The record is complete here. Its error lies at the very end of the text, yet more input would
  // not cure it, so the position alone cannot stand in for the flag.
  EXPECT_FALSE(missing.error().eof);

  JsonReader reader("[");
  // Stored by value because the result it comes from is a temporary that is gone after this
  // statement.
  const JsonError eof_error = reader.capture_value().error();
  ASSERT_TRUE(eof_error.eof);
  // Removing the position also clears the flag. Otherwise an error relayed from a set-aside piece
  // could make the enclosing text look truncated.
  EXPECT_FALSE(eof_error.without_position().eof);
}

// A segment entry: a required string, a required u32 and an optional nested
// record that may also be null.
struct SegmentLike {
  std::string segment_id;
  uint32_t max_doc = 0;
  // Stays empty both when the member is absent and when it is null; the two cases cannot be told
  // apart afterwards.
  std::optional<DeleteMetaLike> deletes;
};

JsonResult<SegmentLike> read_segment(JsonReader& reader) {
  static constexpr JsonField kFields[] = {{"segment_id", true}, {"max_doc", true}, {"deletes", false}};
  SegmentLike out;
  QUILLON_TRY(read_struct(reader, "struct InnerSegmentMeta", kFields, [&](size_t i) -> JsonResult<void> {
    switch (i) {
      case 0: {
        QUILLON_TRY_ASSIGN(out.segment_id, reader.read_string("a formatted UUID string"));
        return {};
      }
      case 1: {
        QUILLON_TRY_ASSIGN(out.max_doc, reader.read_u32());
        return {};
      }
      default: {
        // A null is consumed here. Any other value must be left untouched, since read_delete_meta
        // then reads it from its first byte.
        QUILLON_TRY_ASSIGN(const bool is_null, reader.consume_null());
        if (!is_null) {
          // The nested record uses the same reader, so its errors carry positions in the whole
          // text and need no translation.
          QUILLON_TRY_ASSIGN(out.deletes, read_delete_meta(reader));
        }
        return {};
      }
    }
  }));
  return out;
}

JsonResult<std::vector<SegmentLike>> read_segments_text(std::string_view text) {
  JsonReader reader(text);
  std::vector<SegmentLike> out;
  // The callback runs once per element and must read exactly one. The first error ends the
  // sequence, and the entries gathered so far are not returned.
  QUILLON_TRY(read_sequence(reader, [&]() -> JsonResult<void> {
    QUILLON_TRY_ASSIGN(SegmentLike s, read_segment(reader));
    out.push_back(std::move(s));
    return {};
  }));
  QUILLON_TRY(reader.end_of_input());
  return out;
}

TEST(JsonStructTest, NestedRecordsAndOptionalMembers) {
  auto segments = read_segments_text(R"([
  {"segment_id": "a", "max_doc": 1200, "deletes": null},
  {"max_doc": 7, "segment_id": "b"},
  {"segment_id": "c", "max_doc": 9, "deletes": {"num_deleted_docs": 3, "opstamp": 1345}},
  ["d", 4]
])");
  ASSERT_TRUE(segments.ok()) << segments.error().to_string();
  // The last entry, ["d", 4], has two values for three fields and is still accepted, because the
  // one left out is optional.
  ASSERT_EQ(segments->size(), 4u);
  EXPECT_EQ((*segments)[0].max_doc, 1200u);
  EXPECT_FALSE((*segments)[0].deletes.has_value());
  EXPECT_EQ((*segments)[1].segment_id, "b");
  EXPECT_FALSE((*segments)[1].deletes.has_value());
  ASSERT_TRUE((*segments)[2].deletes.has_value());
  EXPECT_EQ((*segments)[2].deletes->opstamp, 1345u);
  EXPECT_EQ((*segments)[3].segment_id, "d");

  const ErrorCase cases[] = {
      // The inner record's error keeps the inner position.
      {"[\n  {\"segment_id\": \"a\", \"max_doc\": 5,\n   \"deletes\": {\"opstamp\": 2}}\n]",
       "missing field `num_deleted_docs`", 3, 28},
      {"[{\"segment_id\": 5}]", "invalid type: integer `5`, expected a formatted UUID string", 1, 17},
      {"[{\"segment_id\": \"a\", \"max_doc\": 4294967296}]", "invalid value: integer `4294967296`, expected u32", 1,
       42},
      {"{}", "invalid type: map, expected a sequence", 1, 0},
      {"[{\"segment_id\": \"a\", \"max_doc\": 1}, 5]", "invalid type: integer `5`, expected struct InnerSegmentMeta",
       1, 37},
  };
  for (const ErrorCase& c : cases) {
    auto r = read_segments_text(c.text);
    // A result that wrongly succeeded becomes an empty success, which expect_error then reports as
    // a failure.
    expect_error(r.ok() ? JsonResult<void>() : JsonResult<void>(r.error()), c);
  }
}

// An options record whose "record" member is an enum, written as a string or
// as a single-key object with null or {} as its value.
JsonResult<size_t> read_indexing_text(std::string_view text) {
  static constexpr std::string_view kNames[] = {"basic", "freq", "position"};
  static constexpr JsonField kFields[] = {{"record", false}, {"fieldnorms", false}};
  JsonReader reader(text);
  // Zero doubles as the index of "basic", so a text without "record" gives the same result as one
  // naming "basic".
  size_t record = 0;
  QUILLON_TRY(read_struct(reader, "struct TextFieldIndexing", kFields, [&](size_t i) -> JsonResult<void> {
    if (i == 0) {
      // The result is the position of the name in kNames, so reordering that table changes the
      // numbers the tests expect.
      QUILLON_TRY_ASSIGN(record, read_unit_variant(reader, kNames));
    } else {
      // The value is thrown away, but the read still has to happen: it moves the reader past the
      // member and refuses anything that is not a boolean.
      QUILLON_TRY(reader.read_bool());
    }
    return {};
  }));
  QUILLON_TRY(reader.end_of_input());
  return record;
}

TEST(JsonStructTest, UnitVariantsFromStringsAndSingleKeyObjects) {
  struct Case {
    std::string text;
    size_t record;
  };
  const Case ok[] = {
      {R"({"record": "basic"})", 0},
      {R"({"record": "position", "fieldnorms": true})", 2},
      {R"({"record": {"freq": null}})", 1},
      {R"({"record": {"freq": {}}})", 1},
      {R"({"record": { "position" : { } }})", 2},
      {R"({})", 0},
  };
  for (const Case& c : ok) {
    auto r = read_indexing_text(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().to_string();
    EXPECT_EQ(*r, c.record) << c.text;
  }

  // Compare "positions", the last member, whose error is placed after the closing brace at 23,
  // with "Basic", which is followed by a comma and so stays at 18, right after the value. The bad
  // "fieldnorms" value is placed at 16, directly after itself, because read_bool sets its own
  // position. Names are matched by case, so "Basic" is unknown.
  const ErrorCase errors[] = {
      // Errors of the variant itself have no position of their own: they are
      // placed after the enclosing record's closing brace when it comes next.
      {R"({"record": "positions"})", "unknown variant `positions`, expected one of `basic`, `freq`, `position`", 1,
       23},
      {R"({"record": "Basic", "fieldnorms": true})",
       "unknown variant `Basic`, expected one of `basic`, `freq`, `position`", 1, 18},
      {R"({"record": {"x": null}})", "unknown variant `x`, expected one of `basic`, `freq`, `position`", 1, 23},
      {R"({"record": {}})", "invalid value: map, expected map with a single key", 1, 14},
      {R"({"record": {"basic": null, "freq": null}})", "invalid value: map, expected map with a single key", 1, 41},
      {R"({"record": {"freq": 1}})", "invalid type: integer `1`, expected unit", 1, 23},
      {R"({"record": {"freq": {"a": 1}}})", "invalid type: map, expected unit", 1, 30},
      {R"({"record": 5})", "invalid type: integer `5`, expected string or map", 1, 13},
      {R"({"record": [1]})", "invalid type: sequence, expected string or map", 1, 15},
      {R"({"record": null})", "invalid type: null, expected string or map", 1, 16},
      // Syntax errors inside keep their own position.
      {R"({"record": {"freq": nul}})", "expected ident", 1, 24},
      {R"({"fieldnorms": 1})", "invalid type: integer `1`, expected a boolean", 1, 16},
      {R"({"record": "basic", "record": "freq"})", "duplicate field `record`", 1, 28},
  };
  for (const ErrorCase& c : errors) {
    auto r = read_indexing_text(c.text);
    expect_error(r.ok() ? JsonResult<void>() : JsonResult<void>(r.error()), c);
  }
}

// A field entry sets its members aside and reads "type" and "options" only
// once the object is complete, so their errors are placed at its end.
JsonResult<size_t> read_entry_text(std::string_view text) {
  static constexpr std::string_view kTypes[] = {"text", "u64"};
  static constexpr JsonField kFields[] = {{"name", true}, {"type", true}, {"options", true}};
  JsonReader reader(text);
  // A view owns no characters, so the text it refers to must outlive the closing callback that
  // reads it.
  std::string_view type_text;
  size_t type = 0;
  // This form of read_struct takes a second callback, run once the members have been read. The
  // type is therefore judged at the end, wherever the member stood in the object.
  QUILLON_TRY(read_struct(
      reader, "struct FieldEntry", kFields,
      [&](size_t i) -> JsonResult<void> {
        if (i == 0) {
          QUILLON_TRY(reader.read_string());
        } else if (i == 1) {
          // capture_value rather than skip_value, so that a value set aside is still checked in
          // full and its syntax errors keep their true position.
          QUILLON_TRY_ASSIGN(type_text, reader.capture_value());
        } else {
          // Nothing is kept, but the member is still checked: 1e400 inside "options" fails at
          // column 47, where skip_value would have let it through.
          QUILLON_TRY(reader.capture_value());
        }
        return {};
      },
      [&]() -> JsonResult<void> {
        JsonReader inner(type_text);
        auto t = read_unit_variant(inner, kTypes);
        if (!t.ok()) return t.error().without_position();
        type = *t;
        return {};
      }));
  QUILLON_TRY(reader.end_of_input());
  return type;
}

TEST(JsonStructTest, SetAsideMembersAreJudgedAtTheEnd) {
  // "type" comes before "name" and after "options" here, so the result cannot depend on the order
  // of the table.
  auto ok = read_entry_text(R"({"options": {"x": 1}, "type": "u64", "name": "a"})");
  ASSERT_TRUE(ok.ok()) << ok.error().to_string();
  EXPECT_EQ(*ok, 1u);

  const ErrorCase errors[] = {
      {"{\"type\": \"txt\", \"name\": \"a\", \"options\": {}\n}", "unknown variant `txt`, expected `text` or `u64`", 2,
       1},
      {R"({"type": "text", "name": "a"})", "missing field `options`", 1, 29},
      // Set-aside values are still read in full where they stand.
      {R"({"type": "text", "name": "a", "options": [1e400]})", "number out of range", 1, 47},
  };
  for (const ErrorCase& c : errors) {
    auto r = read_entry_text(c.text);
    expect_error(r.ok() ? JsonResult<void>() : JsonResult<void>(r.error()), c);
  }
}

// A field reader that gives up inside a container of its own: its error is
// placed where it stopped, and the record does not close that container as
// if it were its own.
TEST(JsonStructTest, ErrorInsideAFieldsOwnContainerIsPlacedWhereItStopped) {
  static constexpr JsonField kFields[] = {{"list", true}};
  JsonReader reader(R"({"list": [1, 2], "x": 0})");
  // The index is ignored because the table has a single field.
  auto r = read_struct(reader, "struct Holder", kFields, [&](size_t) -> JsonResult<void> {
    QUILLON_TRY(reader.begin_array());
    // The call is needed before each element to move the reader onto it. The answer is not looked
    // at, since the input is known to hold two elements.
    QUILLON_TRY(reader.has_next_element());
    QUILLON_TRY(reader.read_u64());
    // At this point the array is still open and the next byte is a comma. The 1 is byte 11 of the
    // text, and that is where the error without a position gets placed.
    return JsonError::custom("gave up");
  });
  // The text of this case is empty because it only labels failure messages; the input was given to
  // the reader above.
  expect_error(r, {"", "gave up", 1, 11});
}

TEST(JsonReaderTest, PullInterfaceWalksObjectsAndArrays) {
  JsonReader reader(R"( {"a": [1, -2, 2.5], "b": {"c": null}, "d": true, "e": "x"} )");
  // peek tells the kind without consuming the value, so begin_object can still open it.
  ASSERT_EQ(*reader.peek(), JsonKind::kObject);
  ASSERT_TRUE(reader.begin_object().ok());
  EXPECT_EQ(*reader.next_key(), std::optional<std::string>("a"));
  EXPECT_EQ(*reader.peek(), JsonKind::kArray);
  ASSERT_TRUE(reader.begin_array().ok());
  EXPECT_TRUE(*reader.has_next_element());
  EXPECT_EQ(*reader.read_u64(), 1u);
  EXPECT_TRUE(*reader.has_next_element());
  EXPECT_EQ(*reader.read_i64(), -2);
  EXPECT_TRUE(*reader.has_next_element());
  EXPECT_EQ(*reader.read_f64(), 2.5);
  // A false answer does not close the array. The end() that follows does, and without it the next
  // next_key would still be inside the array.
  EXPECT_FALSE(*reader.has_next_element());
  ASSERT_TRUE(reader.end().ok());
  EXPECT_EQ(*reader.next_key(), std::optional<std::string>("b"));
  // Skipping takes the nested object whole, so no begin or end is needed for it, and the text
  // comes back with its inner blank intact.
  EXPECT_EQ(*reader.skip_value(), R"({"c": null})");
  EXPECT_EQ(*reader.next_key(), std::optional<std::string>("d"));
  EXPECT_EQ(*reader.peek(), JsonKind::kBool);
  EXPECT_TRUE(*reader.read_bool());
  EXPECT_EQ(*reader.next_key(), std::optional<std::string>("e"));
  EXPECT_EQ(*reader.read_string(), "x");
  // An empty optional marks the end of the object, which keeps it apart from a key that is an
  // empty string. As with arrays, end() must still follow.
  EXPECT_EQ(*reader.next_key(), std::nullopt);
  ASSERT_TRUE(reader.end().ok());
  EXPECT_EQ(*reader.peek(), JsonKind::kEnd);
  EXPECT_TRUE(reader.end_of_input().ok());

  // A reader may stop right after one value and tell how far it got.
  JsonReader prefix("{\"k\": 1}\x07\x08rest");
  ASSERT_TRUE(prefix.capture_value().ok());
  // The object {"k": 1} is 8 bytes long. The control bytes after it would be invalid JSON, but
  // they are not looked at until something more is read.
  EXPECT_EQ(prefix.offset(), 8u);

  JsonReader at_end("x");
  // Nothing has been read yet, so the position is column 0, although the text has a byte there.
  EXPECT_EQ(at_end.error_here("boom").to_string(), "boom at line 1 column 0");
}

TEST(JsonReaderTest, TypedReadsRefuseOtherKinds) {
  // A wrong kind is an "invalid type", while an integer outside the range is an "invalid value".
  // 1.0 is refused although it is whole, because its kind is floating point.
  const ErrorCase cases[] = {
      {"\"5\"", "invalid type: string \"5\", expected u64", 1, 3},
      {"1.0", "invalid type: floating point `1.0`, expected u64", 1, 3},
      {"-1", "invalid value: integer `-1`, expected u64", 1, 2},
  };
  for (const ErrorCase& c : cases) {
    JsonReader reader(c.text);
    auto r = reader.read_u64();
    expect_error(r.ok() ? JsonResult<void>() : JsonResult<void>(r.error()), c);
  }
  // This is 2^63, one more than the largest int64_t. It is still read as an unsigned integer, so
  // the failure is one of range, not of kind.
  JsonReader big("9223372036854775808");
  EXPECT_EQ(big.read_i64().error().message, "invalid value: integer `9223372036854775808`, expected i64");
  JsonReader str("1");
  EXPECT_EQ(str.read_string().error().message, "invalid type: integer `1`, expected a string");
  JsonReader null_bool("null");
  EXPECT_EQ(null_bool.read_bool().error().message, "invalid type: null, expected a boolean");
  JsonReader not_null("false");
  EXPECT_EQ(not_null.read_null().error().message, "invalid type: boolean `false`, expected unit");
  // Integers widen to double, although the reverse is refused: read_u64 does not accept 1.0.
  JsonReader f("7");
  EXPECT_EQ(*f.read_f64(), 7.0);
}

}  // namespace
}  // namespace quillon
