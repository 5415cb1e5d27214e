#include "engine/tokenizer/simple_tokenizer.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "engine/tokenizer/tokenizer_test_util.h"

namespace quillon {
namespace {

using tokenizer_testing::collect_tokens;
using tokenizer_testing::make_token;

TEST(SimpleTokenizerTest, RunsOfAlphanumericCharacters) {
  struct Case {
    std::string text;
    std::vector<Token> tokens;
  };
  const Case cases[] = {
      {"", {}},
      {" ,.!? \n", {}},
      {"Hello, World!", {make_token(0, 5, 0, "Hello"), make_token(7, 12, 1, "World")}},
      {"  lead and trail  ",
       {make_token(2, 6, 0, "lead"), make_token(7, 10, 1, "and"), make_token(11, 16, 2, "trail")}},
      {"snake_case x2y", {make_token(0, 5, 0, "snake"), make_token(6, 10, 1, "case"), make_token(11, 14, 2, "x2y")}},
      // Letters and every number category join one run; CJK ideographs are
      // alphabetic.
      {"e-mail 2024年", {make_token(0, 1, 0, "e"), make_token(2, 6, 1, "mail"), make_token(7, 14, 2, "2024年")}},
      {"x\u00B2+\u00BD \u216Bth \u0663\u0664",
       {make_token(0, 3, 0, "x\u00B2"), make_token(4, 6, 1, "\u00BD"), make_token(7, 12, 2, "\u216Bth"),
        make_token(13, 17, 3, "\u0663\u0664")}},
      // Capitals are kept: lower-casing is a filter's job.
      {"ÉCOLE naïve", {make_token(0, 6, 0, "ÉCOLE"), make_token(7, 13, 1, "naïve")}},
      // Non-ASCII separators: no-break space, ideographic space and full
      // stop, an emoji, and a combining mark that is not Alphabetic.
      {"a\u00A0b\u3000c\u3002d\U0001F600e",
       {make_token(0, 1, 0, "a"), make_token(3, 4, 1, "b"), make_token(7, 8, 2, "c"), make_token(11, 12, 3, "d"),
        make_token(16, 17, 4, "e")}},
      {"cafe\u0301s", {make_token(0, 4, 0, "cafe"), make_token(6, 7, 1, "s")}},
      // Bytes that are not UTF-8 separate and never end up inside a token.
      {"ab\xFF"
       "cd\xC3",
       {make_token(0, 2, 0, "ab"), make_token(3, 5, 1, "cd")}},
      {"\xE5\xB9年", {make_token(2, 5, 0, "年")}},
  };
  TextAnalyzer analyzer{SimpleTokenizer()};
  for (const Case& c : cases) {
    EXPECT_EQ(collect_tokens(analyzer, c.text), c.tokens) << c.text;
  }
}

TEST(SimpleTokenizerTest, StreamStateBeforeDuringAndAfter) {
  TextAnalyzer analyzer{SimpleTokenizer()};
  {
    auto stream = analyzer.token_stream("first text here");
    while (stream->advance()) {
    }
  }
  // A new stream starts from the reset token, whatever the last one left.
  auto stream = analyzer.token_stream("one two");
  EXPECT_EQ(stream->token(), Token());
  EXPECT_EQ(stream->token().position, std::numeric_limits<uint64_t>::max());
  ASSERT_TRUE(stream->advance());
  EXPECT_EQ(stream->token(), make_token(0, 3, 0, "one"));
  // token and token_mut see the same current token.
  stream->token_mut().text = "changed";
  EXPECT_EQ(stream->token().text, "changed");
  ASSERT_NE(stream->next(), nullptr);
  EXPECT_EQ(stream->token(), make_token(4, 7, 1, "two"));
  EXPECT_FALSE(stream->advance());
  EXPECT_FALSE(stream->advance());
  EXPECT_EQ(stream->next(), nullptr);
}

TEST(SimpleTokenizerTest, CopiesStreamIndependently) {
  TextAnalyzer analyzer{SimpleTokenizer()};
  TextAnalyzer copy = analyzer.clone();
  auto a = analyzer.token_stream("alpha beta");
  auto b = copy.token_stream("gamma");
  ASSERT_TRUE(a->advance());
  ASSERT_TRUE(b->advance());
  ASSERT_TRUE(a->advance());
  EXPECT_EQ(a->token(), make_token(6, 10, 1, "beta"));
  EXPECT_EQ(b->token(), make_token(0, 5, 0, "gamma"));
}

}  // namespace
}  // namespace quillon
