/*
 * Runs the stemmer inside whole analyser chains and compares what comes out of their streams. One
 * test feeds single words over a whitespace split and checks the stems alone; the other sets the
 * stemmer on word splitting and lower-casing, and checks that offsets and positions survive and
 * that analyser copies stem independently.
 */
#include "engine/tokenizer/stemmer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/tokenizer/lower_caser.h"
#include "engine/tokenizer/simple_tokenizer.h"
#include "engine/tokenizer/tokenizer_test_util.h"
#include "engine/tokenizer/whitespace_tokenizer.h"

namespace quillon {
namespace {

using tokenizer_testing::collect_texts;
using tokenizer_testing::collect_tokens;
using tokenizer_testing::make_token;

TEST(StemmerTest, EnglishSnowballStems) {
  struct Case {
    std::string word;
    std::string stem;
  };
  // A stem need not be a word, as "poni" shows. The entries from "news" down must come back
  // unchanged, the accented word and the digits among them.
  const Case cases[] = {
      {"running", "run"},
      {"runners", "runner"},
      {"caresses", "caress"},
      {"ponies", "poni"},
      {"cats", "cat"},
      {"agreed", "agre"},
      {"happily", "happili"},
      {"generalization", "general"},
      {"nationality", "nation"},
      {"dying", "die"},
      {"skis", "ski"},
      {"news", "news"},
      {"run", "run"},
      {"a", "a"},
      {"école", "école"},
      {"2024", "2024"},
  };
  // Over the whitespace tokenizer, so every word reaches the stemmer as it
  // is written here.
  TextAnalyzer analyzer = TextAnalyzerBuilder(std::make_unique<WhitespaceTokenizer>()).filter<Stemmer>().build();
  for (const Case& c : cases) {
    EXPECT_EQ(collect_texts(analyzer, c.word), std::vector<std::string>{c.stem}) << c.word;
  }
}

TEST(StemmerTest, OffsetsAndPositionsStayWithTheOriginalWords) {
  TextAnalyzer analyzer = TextAnalyzerBuilder(std::make_unique<SimpleTokenizer>())
                              .filter<LowerCaser>()
                              .filter<Stemmer>(Language::kEnglish)
                              .build();
  // "Running" covers bytes 0 to 7 and keeps that span although its stem has three bytes; the comma
  // and space put "PONIES" at 9 to 15.
  EXPECT_EQ(collect_tokens(analyzer, "Running, PONIES!"),
            (std::vector<Token>{make_token(0, 7, 0, "run"), make_token(9, 15, 1, "poni")}));
  // Stems never carry over: a short word after a long one, then a copy (which
  // makes its own stemmer) and the original stemming on alternately.
  TextAnalyzer copy = analyzer.clone();
  // Two live streams are allowed here because they come from different analysers.
  auto first = analyzer.token_stream("generalizations cats");
  auto second = copy.token_stream("agreed a");
  std::vector<std::string> texts;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(first->advance());
    texts.push_back(first->token().text);
    ASSERT_TRUE(second->advance());
    texts.push_back(second->token().text);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"general", "agre", "cat", "a"}));
}

}  // namespace
}  // namespace quillon
