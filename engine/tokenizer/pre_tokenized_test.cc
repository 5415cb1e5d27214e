/*
 * Tests the JSON form and the stream of pre-tokenized text. The JSON tests pin the exact bytes
 * written, the shapes accepted when reading, round trips, and the exact message and column of each
 * error. The stream tests check that tokens come out as stored, that access outside the list
 * panics, and that the stream works through its base class. Several inputs hold offsets, positions
 * or texts that do not fit the text, since the code must pass them on unchecked.
 */
#include "engine/tokenizer/pre_tokenized.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "engine/common/panic.h"
#include "engine/common/testing/test_util.h"

namespace quillon {
namespace {

using testing_util::panic_message;

// Follows the order of the JSON members except that the position length comes last with a default
// of 1, its usual value here.
Token token(uint64_t from, uint64_t to, uint64_t position, std::string text, uint64_t position_length = 1) {
  Token t;
  t.offset_from = from;
  t.offset_to = to;
  t.position = position;
  t.text = std::move(text);
  t.position_length = position_length;
  return t;
}

PreTokenizedString hello() { return PreTokenizedString{"hello", {token(0, 5, 0, "hello")}}; }

TEST(PreTokenizedJsonTest, WritesCompactJsonInMemberOrder) {
  const std::string json = hello().to_json();
  EXPECT_EQ(json,
            R"({"text":"hello","tokens":[{"offset_from":0,"offset_to":5,"position":0,"text":"hello",)"
            R"("position_length":1}]})");
  EXPECT_EQ(json.size(), 107u);

  EXPECT_EQ((PreTokenizedString{"", {}}).to_json(), R"({"text":"","tokens":[]})");

  // Escapes JSON requires, other bytes (non-ASCII included) as they are, and
  // the full range of the numbers.
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // The largest u64 must appear with its 20 digits intact, which a detour through a double would
  // lose. The first token also ends before it starts, and the writer must not mind.
  const PreTokenizedString odd{"a\"b\\c\nd\x01\tç", {token(kMax, 1, kMax, "\x1f/é", kMax), token(2, 3, 0, "")}};
  EXPECT_EQ(odd.to_json(),
            "{\"text\":\"a\\\"b\\\\c\\nd\\u0001\\tç\",\"tokens\":["
            "{\"offset_from\":18446744073709551615,\"offset_to\":1,\"position\":18446744073709551615,"
            "\"text\":\"\\u001f/é\",\"position_length\":18446744073709551615},"
            "{\"offset_from\":2,\"offset_to\":3,\"position\":0,\"text\":\"\",\"position_length\":1}]}");
}

TEST(PreTokenizedJsonTest, ReadsBothShapesInAnyOrderAndSkipsUnknownMembers) {
  const PreTokenizedString expected = hello();
  const std::string texts[] = {
      hello().to_json(),
      R"({"tokens":[{"position_length":1,"text":"hello","position":0,"offset_to":5,"offset_from":0}],"text":"hello"})",
      R"({"text":"hello","extra":[1,{"x":null}],"tokens":[{"offset_from":0,"offset_to":5,"position":0,)"
      R"("other":"y","text":"hello","position_length":1}]})",
      R"(["hello",[[0,5,0,"hello",1]]])",
      R"(["hello",[{"offset_from":0,"offset_to":5,"position":0,"text":"hello","position_length":1}]])",
      R"({"text":"hello","tokens":[[0,5,0,"hello",1]]})",
      " \t\r\n{ \"text\" : \"hello\" ,\n \"tokens\" : [ [ 0 , 5 , 0 , \"hell\\u006f\" , 1 ] ] } \n",
  };
  for (const std::string& text : texts) {
    auto read = PreTokenizedString::from_json(text);
    ASSERT_TRUE(read.ok()) << text << ": " << read.error().to_string();
    EXPECT_EQ(*read, expected) << text;
  }
}

TEST(PreTokenizedJsonTest, RoundTripsAnyValue) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // Covers the empty value, a position falling from 5 to 1, a position length of 0, and the
  // largest u64 in each number. In the last value the offsets count bytes: the first two
  // characters take 3 bytes each, the space is byte 6, and the third character runs from 7 to 10.
  const PreTokenizedString values[] = {
      {"", {}},
      hello(),
      // Tokens are not checked against the text: offsets outside it,
      // falling positions, texts that differ from the text.
      {"ab", {token(10, 3, 5, "zz", 2), token(0, 0, 1, "", 0), token(kMax, kMax, kMax, "\"\\\b\f\x7f", kMax)}},
      {"文件 名\u2028", {token(0, 6, 0, "文件"), token(7, 10, 3, "名")}},
  };
  for (const PreTokenizedString& value : values) {
    const std::string json = value.to_json();
    auto read = PreTokenizedString::from_json(json);
    ASSERT_TRUE(read.ok()) << json << ": " << read.error().to_string();
    EXPECT_EQ(*read, value) << json;
  }
}

// The messages are compared whole, so a change in the JSON reader's wording or column counting
// shows up here too.
TEST(PreTokenizedJsonTest, ReadingErrorsCarryTheReadersMessages) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Columns count from 1 and tell where reading stopped. A missing member is noticed at the
  // closing brace: {"text":"a"} is 12 characters long and fails at column 12. A repeated member
  // fails at the end of its second key, column 18, before its value is read. An extra element is
  // reported at the element itself. 18446744073709551616 is 2^64, one more than a u64 holds, so
  // the reader treats it as a floating point number.
  const Case cases[] = {
      {R"({"text":"a","tokens":[{"offset_from":0,"offset_to":1,"position":0,"text":"a"}]})",
       "missing field `position_length` at line 1 column 77"},
      {R"({"text":"a"})", "missing field `tokens` at line 1 column 12"},
      {R"({"tokens":[]})", "missing field `text` at line 1 column 13"},
      {R"(["a",[[0,1,0,"a"]]])", "invalid length 4, expected struct Token with 5 elements at line 1 column 17"},
      {R"(["a",[[0,1,0,"a",1,2]]])", "trailing characters at line 1 column 20"},
      {R"(["a"])", "invalid length 1, expected struct PreTokenizedString with 2 elements at line 1 column 5"},
      {R"(["a",[],3])", "trailing characters at line 1 column 9"},
      {R"("hello")", "invalid type: string \"hello\", expected struct PreTokenizedString at line 1 column 7"},
      {R"(null)", "invalid type: null, expected struct PreTokenizedString at line 1 column 4"},
      {R"({"text":"a","tokens":[1]})", "invalid type: integer `1`, expected struct Token at line 1 column 23"},
      {R"({"text":"a","tokens":{}})", "invalid type: map, expected a sequence at line 1 column 21"},
      {R"({"text":1,"tokens":[]})", "invalid type: integer `1`, expected a string at line 1 column 9"},
      {R"({"text":"a","text":"b","tokens":[]})", "duplicate field `text` at line 1 column 18"},
      {R"({"text":"a","tokens":[],"tokens":[]})", "duplicate field `tokens` at line 1 column 32"},
      {R"({"text":"a","tokens":[[-1,1,0,"a",1]]})",
       "invalid value: integer `-1`, expected u64 at line 1 column 25"},
      {R"({"text":"a","tokens":[[0,1.5,0,"a",1]]})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 28"},
      {R"({"text":"a","tokens":[[0,1,0,"a",18446744073709551616]]})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 53"},
      {R"({"text":"a","tokens":[]} x)", "trailing characters at line 1 column 26"},
      {R"({"text":"a","tokens":[)", "EOF while parsing a list at line 1 column 22"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const Case& c : cases) {
    auto read = PreTokenizedString::from_json(c.text);
    ASSERT_FALSE(read.ok()) << c.text;
    EXPECT_EQ(read.error().to_string(), c.error) << c.text;
  }
}

TEST(PreTokenizedStreamTest, StreamsTheStoredTokensUnchanged) {
  // Positions fall and offsets lie outside the text: nothing is checked.
  const std::vector<Token> tokens = {token(4, 90, 7, "x", 3), token(0, 1, 2, "Y"), token(0, 0, 2, "")};
  // The stream gets its own copy of the list, so the edit below leaves `tokens` as it was for the
  // comparison.
  PreTokenizedStream stream(PreTokenizedString{"ab", tokens});
  std::vector<Token> seen;
  ASSERT_TRUE(stream.advance());
  // Copied before the edit, so the first token is compared in its original state.
  seen.push_back(stream.token());
  stream.token_mut().text = "changed";
  EXPECT_EQ(stream.token().text, "changed");
  // Picks up after the current token: the first one was taken by hand, and process() must deliver
  // only the remaining two.
  stream.process([&](const Token& t) { seen.push_back(t); });
  EXPECT_EQ(seen, tokens);
  EXPECT_EQ(stream.next(), nullptr);
  EXPECT_FALSE(stream.advance());
  int calls = 0;
  // On a stream already at its end, process() makes no calls.
  stream.process([&](const Token&) { ++calls; });
  EXPECT_EQ(calls, 0);
}

TEST(PreTokenizedStreamTest, TokenOutsideTheListStopsTheThread) {
  PreTokenizedStream stream(hello());
  const std::string not_initialized = "TokenStream not initialized. You should call advance() at least once.";
  // Both accessors go through the same check, so each state is tried with token() and token_mut().
  EXPECT_EQ(panic_message([&] { (void)stream.token(); }), not_initialized);
  EXPECT_EQ(panic_message([&] { (void)stream.token_mut(); }), not_initialized);
  ASSERT_TRUE(stream.advance());
  EXPECT_EQ(stream.token(), token(0, 5, 0, "hello"));
  // This failed advance still moves the index to 1, the value named in the message below.
  EXPECT_FALSE(stream.advance());
  EXPECT_EQ(panic_message([&] { (void)stream.token(); }), "index out of bounds: the len is 1 but the index is 1");
  EXPECT_EQ(panic_message([&] { (void)stream.token_mut(); }), "index out of bounds: the len is 1 but the index is 1");

  PreTokenizedStream empty(PreTokenizedString{"text", {}});
  // With no tokens the first advance moves from -1 to 0, so the message is the out-of-range one
  // and no longer the one about a missing advance.
  EXPECT_FALSE(empty.advance());
  EXPECT_EQ(panic_message([&] { (void)empty.token(); }), "index out of bounds: the len is 0 but the index is 0");
}

TEST(PreTokenizedStreamTest, RunsAsABoxedStream) {
  // next() joins advance() and token() and gives null at the end, so the loop never reaches the
  // panic for a finished stream.
  std::unique_ptr<TokenStream> stream =
      std::make_unique<PreTokenizedStream>(PreTokenizedString{"a b", {token(0, 1, 0, "a"), token(2, 3, 1, "b")}});
  std::string joined;
  while (const Token* t = stream->next()) joined += t->text;
  EXPECT_EQ(joined, "ab");
}

}  // namespace
}  // namespace quillon
