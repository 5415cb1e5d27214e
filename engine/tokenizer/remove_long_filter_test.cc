/*
 * Checks the length filter over the word tokenizer by comparing whole token lists, so a wrong
 * offset or position fails as a wrong text does. One test covers the edge of the limit, position
 * gaps and multi-byte text; the other adds a lower-caser to show which text is measured.
 */
#include "engine/tokenizer/remove_long_filter.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/tokenizer/lower_caser.h"
#include "engine/tokenizer/simple_tokenizer.h"
#include "engine/tokenizer/tokenizer_test_util.h"

namespace quillon {
namespace {

using tokenizer_testing::collect_tokens;
using tokenizer_testing::make_token;

std::string repeat(std::string_view piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TextAnalyzer words_shorter_than(size_t limit) {
  return TextAnalyzerBuilder(std::make_unique<SimpleTokenizer>()).filter<RemoveLongFilter>(limit).build();
}

TEST(RemoveLongFilterTest, KeepsTokensStrictlyShorterThanTheLimitAndSkippedOnesUseUpPositions) {
  const std::string a39 = repeat("a", 39);
  const std::string e19a = repeat("é", 19) + "a";  // 39 bytes, 20 characters
  struct Case {
    size_t limit;
    std::string text;
    std::vector<Token> tokens;
  };
  // In the third case the b's fill bytes 2 to 46 and take position 1, so "c" starts at byte 48
  // with position 2.
  const Case cases[] = {
      {40, a39, {make_token(0, 39, 0, a39)}},
      {40, repeat("a", 40), {}},
      {40, "a " + repeat("b", 45) + " c", {make_token(0, 1, 0, "a"), make_token(48, 49, 2, "c")}},
      // Several dropped in a row, and a dropped first token.
      {40, repeat("x", 40) + " " + repeat("y", 41) + " z", {make_token(83, 84, 2, "z")}},
      // Bytes, not characters, are measured.
      {40, repeat("é", 20), {}},
      {40, e19a, {make_token(0, 39, 0, e19a)}},
      {3, "ab abc abcd a", {make_token(0, 2, 0, "ab"), make_token(12, 13, 3, "a")}},
  };
  for (const Case& c : cases) {
    TextAnalyzer analyzer = words_shorter_than(c.limit);
    EXPECT_EQ(collect_tokens(analyzer, c.text), c.tokens) << c.limit << " " << c.text;
  }
}

TEST(RemoveLongFilterTest, LengthIsMeasuredBeforeLowerCasing) {
  // U+0130 takes 2 bytes and lower-cases to 3: the 39-byte run is kept and
  // grows to 58 bytes.
  const std::string text = repeat("\u0130", 19) + "A";
  // The order of the filters matters: with the lower-caser first, the limit of 40 would meet 58
  // bytes and drop the token.
  TextAnalyzer analyzer = TextAnalyzerBuilder(std::make_unique<SimpleTokenizer>())
                              .filter<RemoveLongFilter>(40)
                              .filter<LowerCaser>()
                              .build();
  // Offsets still frame the 39 bytes of the source, not the longer lower-cased text.
  EXPECT_EQ(collect_tokens(analyzer, text), std::vector<Token>{make_token(0, 39, 0, repeat("i\u0307", 19) + "a")});
}

}  // namespace
}  // namespace quillon
