/*
 * Pins the writer's output byte for byte in both layouts, since a single changed blank or digit
 * would alter files that are compared. One shared sample document is written in each style, and
 * smaller documents cover nesting, escapes, number spelling and misuse. Strings and finite numbers
 * are also read back through JsonReader, so the text is checked for meaning as well as spelling.
 * Each separate document needs its own writer, because a writer accepts only one top-level value.
 */
#include "engine/json/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/common/panic.h"
#include "engine/json/json_reader.h"

namespace quillon {
namespace {

// A settings object, an empty array, an array of one nested entry, numbers,
// and null: the shapes of the index metadata file.
void write_sample(JsonWriter& w) {
  w.begin_object();
  w.key("index_settings");
  w.begin_object();
  w.key("docstore_compression");
  w.write_string("lz4");
  w.key("docstore_compress_dedicated_thread");
  w.write_bool(true);
  w.key("docstore_blocksize");
  w.write_u64(16384);
  w.end_object();
  w.key("segments");
  // Closed with no element, so even the pretty layout must give "[]" on one line.
  w.begin_array();
  w.end_array();
  w.key("schema");
  w.begin_array();
  w.begin_object();
  w.key("name");
  w.write_string("标题");
  w.key("options");
  w.begin_object();
  w.key("indexing");
  w.write_null();
  w.key("fast");
  // An empty object as a member value: its "{}" follows the key directly, and the two closing
  // braces after it each go on their own line in the pretty layout.
  w.begin_object();
  w.end_object();
  w.end_object();
  w.end_object();
  w.end_array();
  w.key("opstamp");
  w.write_i64(-3);
  w.key("payload");
  w.write_null();
  w.end_object();
}

TEST(JsonWriterTest, PrettyLayout) {
  JsonWriter w(JsonWriter::Style::kPretty);
  write_sample(w);
  EXPECT_EQ(w.text(),
            "{\n"
            "  \"index_settings\": {\n"
            "    \"docstore_compression\": \"lz4\",\n"
            "    \"docstore_compress_dedicated_thread\": true,\n"
            "    \"docstore_blocksize\": 16384\n"
            "  },\n"
            "  \"segments\": [],\n"
            "  \"schema\": [\n"
            "    {\n"
            "      \"name\": \"标题\",\n"
            "      \"options\": {\n"
            "        \"indexing\": null,\n"
            "        \"fast\": {}\n"
            "      }\n"
            "    }\n"
            "  ],\n"
            "  \"opstamp\": -3,\n"
            "  \"payload\": null\n"
            "}");
}

TEST(JsonWriterTest, CompactLayout) {
  JsonWriter w;
  write_sample(w);
  EXPECT_EQ(w.text(),
            "{\"index_settings\":{\"docstore_compression\":\"lz4\",\"docstore_compress_dedicated_thread\":true,"
            "\"docstore_blocksize\":16384},\"segments\":[],\"schema\":[{\"name\":\"标题\",\"options\":{"
            "\"indexing\":null,\"fast\":{}}}],\"opstamp\":-3,\"payload\":null}");
}

TEST(JsonWriterTest, NestedArraysInPrettyLayout) {
  JsonWriter w(JsonWriter::Style::kPretty);
  w.begin_array();
  w.begin_array();
  w.write_u64(1);
  w.write_u64(2);
  w.end_array();
  // The separator before this empty array comes from the outer frame, so it gets a comma and its
  // own line although nothing is written inside it.
  w.begin_array();
  w.end_array();
  w.begin_object();
  w.end_object();
  w.end_array();
  EXPECT_EQ(w.text(), "[\n  [\n    1,\n    2\n  ],\n  [],\n  {}\n]");
}

TEST(JsonWriterTest, FooterAndPreTokenizedShapes) {
  JsonWriter footer;
  footer.begin_object();
  footer.key("version");
  footer.begin_object();
  // The first element names std::pair so that the list's type can be deduced; the bare braces
  // after it convert to that type.
  for (const auto& [name, v] : {std::pair{"major", 0}, {"minor", 1}, {"patch", 0}, {"index_format_version", 7}}) {
    footer.key(name);
    footer.write_u64(static_cast<uint64_t>(v));
  }
  footer.end_object();
  footer.key("crc");
  footer.write_u64(0);
  footer.end_object();
  EXPECT_EQ(footer.text(), "{\"version\":{\"major\":0,\"minor\":1,\"patch\":0,\"index_format_version\":7},\"crc\":0}");
  EXPECT_EQ(footer.text().size(), 76u);

  JsonWriter tok;
  tok.begin_object();
  tok.key("text");
  tok.write_string("hello");
  tok.key("tokens");
  tok.begin_array();
  tok.begin_object();
  tok.key("offset_from");
  tok.write_u64(0);
  tok.key("offset_to");
  tok.write_u64(5);
  tok.key("position");
  tok.write_u64(0);
  tok.key("text");
  tok.write_string("hello");
  tok.key("position_length");
  tok.write_u64(1);
  tok.end_object();
  tok.end_array();
  tok.end_object();
  // 26 bytes up to and including the opening bracket, 79 for the token object and 2 for the
  // closing bracket and brace.
  EXPECT_EQ(tok.text().size(), 107u);
}

TEST(JsonWriterTest, StringEscapes) {
  JsonWriter w;
  // The zero byte is added as a char because a string built from a literal alone would end at it.
  // '/', 0x7f and the non-ASCII characters must come out unescaped.
  w.write_string(std::string("q\"b\\s/\b\f\n\r\t") + '\0' + "\x01\x1f\x7f中\xf0\x9f\x98\x80");
  EXPECT_EQ(w.text(), "\"q\\\"b\\\\s/\\b\\f\\n\\r\\t\\u0000\\u0001\\u001f\x7f中\xf0\x9f\x98\x80\"");

  // Every byte below 0x80 survives a trip through the reader.
  std::string all;
  // Starts at 1, so the zero byte is covered by the escape check above and not by this round trip.
  for (int c = 1; c < 0x80; ++c) all += static_cast<char>(c);
  JsonWriter round;
  round.write_string(all);
  JsonReader reader(round.text());
  auto back = reader.read_string();
  // ASSERT_TRUE leaves the test on failure, so the result is dereferenced only after a successful
  // read.
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(*back, all);
}

TEST(JsonWriterTest, FloatSpelling) {
  struct Case {
    double value;
    std::string text;
  };
  // The cases sit on both sides of each layout change: 1e15 against 1e16 for large values, 1e-5
  // against 1e-6 for small ones. 9007199254740992.0 has exactly 16 digits, so it gets only ".0"
  // and no padding zeros, while 0.30000000000000004 needs all 17 digits to read back.
  const Case cases[] = {
      {1.0, "1.0"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {123.456, "123.456"},
      {0.30000000000000004, "0.30000000000000004"},
      {1e15, "1000000000000000.0"},
      {9007199254740992.0, "9007199254740992.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {1e21, "1e21"},
      {12345678901234567890.0, "1.2345678901234567e19"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {1e-5, "0.00001"},
      {1.23e-5, "0.0000123"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {5e-324, "5e-324"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json_f64_text(c.value), c.text);
    JsonWriter w;
    w.write_f64(c.value);
    EXPECT_EQ(w.text(), c.text);
    JsonReader reader(w.text());
    auto back = reader.read_f64();
    ASSERT_TRUE(back.ok()) << c.text;
    // 0.0 and -0.0 compare equal as doubles, so the sign of zero is checked by the text
    // comparisons above, not here.
    EXPECT_EQ(*back, c.value) << c.text;
  }
  JsonWriter w;
  w.begin_array();
  // Non-finite values become null in a document, although json_f64_text has spellings for them.
  w.write_f64(std::numeric_limits<double>::quiet_NaN());
  w.write_f64(std::numeric_limits<double>::infinity());
  w.write_f64(-std::numeric_limits<double>::infinity());
  // The extremes of both integer types must appear in full; passing through a double would round
  // the unsigned maximum.
  w.write_u64(std::numeric_limits<uint64_t>::max());
  w.write_i64(std::numeric_limits<int64_t>::min());
  w.end_array();
  EXPECT_EQ(w.text(), "[null,null,null,18446744073709551615,-9223372036854775808]");
}

TEST(JsonWriterTest, MisuseStopsTheThread) {
  {
    JsonWriter w;
    w.begin_object();
    // The object's frame has no key pending, so before_value panics before any digit is appended.
    EXPECT_THROW(w.write_u64(1), Panic);
  }
  {
    JsonWriter w;
    w.begin_array();
    // close compares the kind of the innermost frame before it pops, so a mismatched end is caught
    // here.
    EXPECT_THROW(w.end_object(), Panic);
  }
  {
    JsonWriter w;
    w.write_null();
    // With no container open, the first null already completed the document.
    EXPECT_THROW(w.write_null(), Panic);
  }
  {
    JsonWriter w;
    w.begin_object();
    w.key("a");
    // The key is still waiting for its value; closing now would leave "a": with nothing after it.
    EXPECT_THROW(w.end_object(), Panic);
  }
}

}  // namespace
}  // namespace quillon
