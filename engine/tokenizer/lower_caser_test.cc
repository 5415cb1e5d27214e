#include "engine/tokenizer/lower_caser.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/tokenizer/remove_long_filter.h"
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

// Hands the tokens of the chain below on unchanged. Between the stages of
// the "default" chain it keeps the lower-casing filter from recognising that
// chain, so the three stages run one after the other.
class PassThrough final : public TokenFilter {
 public:
  using TokenFilter::TokenFilter;
  std::unique_ptr<TokenStream> box_token_stream(std::string_view text) override {
    class Stream final : public FilterTokenStream {
     public:
      using FilterTokenStream::FilterTokenStream;
      bool advance() override { return inner().advance(); }
    };
    return std::make_unique<Stream>(inner_token_stream(text));
  }
  std::unique_ptr<BoxableTokenizer> box_clone() const override { return std::make_unique<PassThrough>(*this); }
};

// Every token a stream gives, then the token it leaves after its end.
std::vector<Token> tokens_and_end_state(TextAnalyzer& analyzer, std::string_view text) {
  std::vector<Token> tokens;
  auto stream = analyzer.token_stream(text);
  tokens.push_back(stream->token());
  while (stream->advance()) tokens.push_back(stream->token());
  tokens.push_back(stream->token());
  EXPECT_FALSE(stream->advance());
  tokens.push_back(stream->token());
  return tokens;
}

TEST(LowerCaserTest, OnePassDefaultChainEqualsTheStagesOverRandomText) {
  // Pieces of text chosen to cross every branch: ASCII words of both cases,
  // separators, letters and numbers beyond ASCII (a capital becoming two
  // characters, one whose small form is ASCII, an ideograph), separators
  // beyond ASCII (an emoji, a combining mark, no-break space), bytes that are
  // not UTF-8 and sequences cut short, runs around the length limits, and
  // runs and separators longer than the 16 bytes scanned at once.
  const std::vector<std::string> pieces = {
      "a", "Z", "Word", "HELLO", "mIxEd", "0", "42", " ", "  ", ",", ".", "-", "_", "\n", "\t",
      "É", "ß", "Σ", "ΟΔΟΣ", "İ", "\u212A", "年", "²", "Ⅻ", "\u0663", "\U0001F600", "\u0301",
      "\u00A0", "\xFF", "\xC3", "\xE5\xB9", "\xC3\x89", std::string(1, '\0'),
      repeat("x", 38), repeat("Y", 39), repeat("z", 40), repeat("é", 19), repeat("É", 20), repeat(" ", 17),
      repeat(".", 33), repeat("q", 16), repeat("Q", 17), "ABCDEFGHIJKLMNOPQRSTUVWXyz0123456789", repeat("ab", 9) + "É"};
  std::mt19937_64 rng(36);
  for (const size_t limit : {size_t{0}, size_t{1}, size_t{5}, size_t{40}}) {
    TextAnalyzer one_pass = TextAnalyzerBuilder(std::make_unique<SimpleTokenizer>())
                                .filter<RemoveLongFilter>(limit)
                                .filter<LowerCaser>()
                                .build();
    TextAnalyzer stages = TextAnalyzerBuilder(std::make_unique<SimpleTokenizer>())
                              .filter<RemoveLongFilter>(limit)
                              .filter<PassThrough>()
                              .filter<LowerCaser>()
                              .build();
    for (int round = 0; round < 400; ++round) {
      std::string text;
      const size_t count = rng() % 24;
      for (size_t i = 0; i < count; ++i) text += pieces[rng() % pieces.size()];
      ASSERT_EQ(tokens_and_end_state(one_pass, text), tokens_and_end_state(stages, text))
          << "limit " << limit << ", text \"" << text << "\"";
    }
  }
}

}  // namespace
}  // namespace quillon
