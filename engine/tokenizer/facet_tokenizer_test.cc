/*
 * Runs the facet tokenizer through an analyser for whole token lists, then directly for the state
 * of the token around each advance(). One tokenizer serves several texts in turn in both tests, so
 * text left over from an earlier stream would show up as a wrong prefix.
 */
#include "engine/tokenizer/facet_tokenizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/tokenizer/tokenizer_test_util.h"

namespace quillon {
namespace {

using tokenizer_testing::collect_tokens;
using tokenizer_testing::make_token;

using namespace std::string_literals;

TEST(FacetTokenizerTest, TokensAreThePrefixesOfThePathRootFirst) {
  struct Case {
    std::string encoded;
    std::vector<std::string> prefixes;
  };
  // The s suffix keeps the zero bytes; a plain literal would be cut at the first one when made
  // into a std::string.
  const Case cases[] = {
      {"", {""}},
      {"a", {"", "a"}},
      {"a\0b\0c"s, {"", "a", "a\0b"s, "a\0b\0c"s}},
      {"文档\0pdf\0年报"s, {"", "文档", "文档\0pdf"s, "文档\0pdf\0年报"s}},
      // Steps with slashes or spaces are plain bytes here.
      {"x/y\0 z "s, {"", "x/y", "x/y\0 z "s}},
  };
  FacetTokenizer tokenizer;
  TextAnalyzer analyzer{tokenizer};
  for (const Case& c : cases) {
    std::vector<Token> expected;
    // Every token: position 0, offsets 0 and 0, position length 1.
    for (const std::string& prefix : c.prefixes) expected.push_back(make_token(0, 0, 0, prefix));
    EXPECT_EQ(collect_tokens(analyzer, c.encoded), expected) << c.encoded;
  }
}

TEST(FacetTokenizerTest, StreamStates) {
  FacetTokenizer tokenizer;
  // Streams borrow their text: keep it alive.
  const std::string used_text = "long\0path\0here"s;
  const std::string text = "a\0b"s;
  {
    // Running to the end leaves the full path in the tokenizer's token, which the next stream has
    // to clear.
    auto used = tokenizer.box_token_stream(used_text);
    while (used->advance()) {
    }
  }
  // The next stream starts from the root again.
  auto stream = tokenizer.box_token_stream(text);
  // The root is already in place before the first advance().
  EXPECT_EQ(stream->token(), make_token(0, 0, 0, ""));
  ASSERT_TRUE(stream->advance());
  EXPECT_EQ(stream->token().text, "");
  ASSERT_TRUE(stream->advance());
  EXPECT_EQ(stream->token().text, "a");
  ASSERT_TRUE(stream->advance());
  EXPECT_EQ(stream->token().text, "a\0b"s);
  EXPECT_FALSE(stream->advance());
  EXPECT_FALSE(stream->advance());
  EXPECT_EQ(stream->next(), nullptr);
  // A finished stream keeps its last token, however often it is advanced.
  EXPECT_EQ(stream->token().text, "a\0b"s);
}

}  // namespace
}  // namespace quillon
