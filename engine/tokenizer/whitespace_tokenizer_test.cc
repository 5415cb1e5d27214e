/*
 * Runs fixed strings through a TextAnalyzer and compares offsets, positions and text with the
 * expected tokens, then checks that a new stream starts clean and stays exhausted at its end.
 */
#include "engine/tokenizer/whitespace_tokenizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/tokenizer/tokenizer_test_util.h"

namespace quillon {
namespace {

using tokenizer_testing::collect_tokens;
using tokenizer_testing::make_token;

TEST(WhitespaceTokenizerTest, SplitsOnTheFiveAsciiWhiteSpaceCharactersOnly) {
  struct Case {
    std::string text;
    std::vector<Token> tokens;
  };
  // Offsets count UTF-8 bytes, not characters: each character of "文件" takes three, so that token
  // ends at 6. The explicit length of 4 in the last case keeps the embedded NUL.
  const Case cases[] = {
      {"", {}},
      {" \t\n\f\r ", {}},
      {"  A\vB\tC ", {make_token(2, 5, 0, "A\vB"), make_token(6, 7, 1, "C")}},
      {"one\ntwo\r\nthree\ffour",
       {make_token(0, 3, 0, "one"), make_token(4, 7, 1, "two"), make_token(9, 14, 2, "three"),
        make_token(15, 19, 3, "four")}},
      // Punctuation and capitals belong to tokens.
      {"Hello, World!", {make_token(0, 6, 0, "Hello,"), make_token(7, 13, 1, "World!")}},
      // Non-ASCII spaces (no-break, ideographic, em) are not separators.
      {"a\u00A0b c\u3000d\u2003e", {make_token(0, 4, 0, "a\u00A0b"), make_token(5, 14, 1, "c\u3000d\u2003e")}},
      {"文件 名", {make_token(0, 6, 0, "文件"), make_token(7, 10, 1, "名")}},
      // Other ASCII control characters are part of tokens too.
      {std::string("x\0y\x1F", 4), {make_token(0, 4, 0, std::string("x\0y\x1F", 4))}},
  };
  // Shared by the cases, so each also relies on positions starting again at 0.
  TextAnalyzer analyzer{WhitespaceTokenizer()};
  for (const Case& c : cases) {
    EXPECT_EQ(collect_tokens(analyzer, c.text), c.tokens) << c.text;
  }
}

TEST(WhitespaceTokenizerTest, ANewStreamStartsFromTheResetToken) {
  TextAnalyzer analyzer{WhitespaceTokenizer()};
  // Leaves the position past 0, so the checks below would notice a missing reset.
  EXPECT_EQ(collect_tokens(analyzer, "a b c").size(), 3u);
  auto stream = analyzer.token_stream("  z");
  EXPECT_EQ(stream->token(), Token());
  ASSERT_TRUE(stream->advance());
  EXPECT_EQ(stream->token(), make_token(2, 3, 0, "z"));
  EXPECT_FALSE(stream->advance());
  // The cursor already stands at the end, so asking again must still fail.
  EXPECT_FALSE(stream->advance());
}

}  // namespace
}  // namespace quillon
