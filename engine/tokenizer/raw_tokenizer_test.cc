/*
 * Checks the raw tokenizer through TextAnalyzer: the fields of its one token, the end of the
 * stream, and what reuse and copying of an analyzer do to that token.
 */
#include "engine/tokenizer/raw_tokenizer.h"

#include <gtest/gtest.h>

#include <string>

namespace quillon {
namespace {

TEST(RawTokenizerTest, WholeTextIsOneTokenAtPositionZero) {
  struct Case {
    std::string text;
  };
  // No length limit: the long text stays one token too.
  const Case cases[] = {{""}, {"hello"}, {"  Mixed Case, punctuation!\n"}, {"école 文件"}, {std::string(300, 'x')}};
  TextAnalyzer analyzer{RawTokenizer()};
  for (const Case& c : cases) {
    auto stream = analyzer.token_stream(c.text);
    // The token is set before the first advance.
    EXPECT_EQ(stream->token().text, c.text);
    ASSERT_TRUE(stream->advance()) << c.text;
    const Token& token = stream->token();
    EXPECT_EQ(token.offset_from, 0u);
    // A byte count: "école 文件" has 8 characters but ends at 13.
    EXPECT_EQ(token.offset_to, c.text.size());
    EXPECT_EQ(token.position, 0u);
    EXPECT_EQ(token.position_length, 1u);
    EXPECT_EQ(token.text, c.text);
    EXPECT_FALSE(stream->advance());
    EXPECT_FALSE(stream->advance());
    EXPECT_EQ(stream->next(), nullptr);
  }
}

TEST(RawTokenizerTest, ANewStreamReplacesTheOldTokenAndCopiesAreIndependent) {
  TextAnalyzer analyzer{RawTokenizer()};
  std::string long_text(100, 'a');
  {
    // The inner scope ends this stream before the same analyzer makes another.
    auto stream = analyzer.token_stream(long_text);
    ASSERT_TRUE(stream->advance());
  }
  TextAnalyzer copy = analyzer;
  auto stream = analyzer.token_stream("bc");
  // Both streams are open before either is read: if the copy shared its token with the original,
  // "def" would have replaced "bc".
  auto other = copy.token_stream("def");
  ASSERT_TRUE(stream->advance());
  ASSERT_TRUE(other->advance());
  EXPECT_EQ(stream->token().text, "bc");
  EXPECT_EQ(stream->token().offset_to, 2u);
  EXPECT_EQ(other->token().text, "def");
}

}  // namespace
}  // namespace quillon
