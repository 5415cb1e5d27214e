#include "engine/tokenizer/lower_caser.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/tokenizer/simple_tokenizer.h"
#include "engine/tokenizer/tokenizer_test_util.h"
#include "engine/tokenizer/whitespace_tokenizer.h"

namespace quillon {
namespace {

using tokenizer_testing::collect_texts;
using tokenizer_testing::collect_tokens;
using tokenizer_testing::make_token;

TextAnalyzer lower_cased_words() {
  return TextAnalyzerBuilder(std::make_unique<SimpleTokenizer>()).filter<LowerCaser>().build();
}

std::string repeat(std::string_view piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(LowerCaserTest, LowerCasesEachCharacterWithoutContext) {
  struct Case {
    std::string text;
    std::vector<std::string> texts;
  };
  const Case cases[] = {
      {"HeLLo WORLD already", {"hello", "world", "already"}},
      {"ÉCOLE Ça", {"école", "ça"}},
      // Capital sigma is the small sigma everywhere, word-final included.
      {"ΟΔΟΣ ΣΟΦΟΣ ΣΑΣ", {"οδοσ", "σοφοσ", "σασ"}},
      {"ОДИН Москва", {"один", "москва"}},
      // Capital sharp s becomes the sharp s; the sharp s is never expanded.
      {"GRÖẞE Straße STRASSE", {"größe", "straße", "strasse"}},
      // One character becoming two.
      {"İSTANBUL", {"i\u0307stanbul"}},
      // Non-ASCII capitals whose small letters are ASCII.
      {"\u212A\u212Aa", {"kka"}},
      {"2024年 Ⅻ", {"2024年", "ⅻ"}},
  };
  TextAnalyzer analyzer = lower_cased_words();
  for (const Case& c : cases) {
    EXPECT_EQ(collect_texts(analyzer, c.text), c.texts) << c.text;
  }
}

TEST(LowerCaserTest, OffsetsAndPositionsDescribeTheOriginalText) {
  TextAnalyzer analyzer = lower_cased_words();
  EXPECT_EQ(collect_tokens(analyzer, "Ab İX"),
            (std::vector<Token>{make_token(0, 2, 0, "ab"), make_token(3, 6, 1, "i\u0307x")}));
}

TEST(LowerCaserTest, ReusedBufferNeverLeaksAnEarlierToken) {
  // Alternate the in-place and the buffer paths, with a long token first so
  // the swapped buffers hold longer stale text than what follows.
  const std::string long_word = repeat("É", 30);
  const std::string text = long_word + " AB Éf x ÀÀ É " + long_word;
  const std::vector<std::string> expected = {repeat("é", 30), "ab", "éf", "x", "àà", "é", repeat("é", 30)};
  TextAnalyzer analyzer = lower_cased_words();
  EXPECT_EQ(collect_texts(analyzer, text), expected);
  // Again on the same analyser: a new stream starts from an empty buffer.
  EXPECT_EQ(collect_texts(analyzer, "Ü ü"), (std::vector<std::string>{"ü", "ü"}));
  // A copy made after use lower-cases on its own.
  TextAnalyzer copy = analyzer.clone();
  EXPECT_EQ(collect_texts(copy, text), expected);
}

TEST(LowerCaserTest, BadBytesInATokenAreKeptAsTheyAre) {
  // The word tokenizer never yields them, but another tokenizer may.
  TextAnalyzer analyzer = TextAnalyzerBuilder(std::make_unique<WhitespaceTokenizer>()).filter<LowerCaser>().build();
  EXPECT_EQ(collect_texts(analyzer, "A\xFF\xC3\x89\xC3 B"), (std::vector<std::string>{"a\xFF\xC3\xA9\xC3", "b"}));
}

}  // namespace
}  // namespace quillon
