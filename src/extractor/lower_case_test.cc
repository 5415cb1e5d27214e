#include "src/extractor/lower_case.h"

#include <gtest/gtest.h>

namespace nimbat::extractor {
namespace {

TEST(LowerCaseTest, PositionsLeadBackToTheOriginalText) {
  // U+0130 (2 bytes) becomes "i" and U+0307 (3 bytes); the Kelvin sign (3
  // bytes) becomes "k" (1 byte).
  const std::string text = "A\u0130B\u212AC";
  const LowerCasedText lowered(text);
  EXPECT_EQ(lowered.text(), "ai\u0307bkc");
  const size_t b = lowered.text().find('b');
  EXPECT_EQ(text.substr(lowered.original_offset(b), 1), "B");
  const size_t c = lowered.text().find('c');
  EXPECT_EQ(text.substr(lowered.original_offset(c), 1), "C");
  // Inside the expansion of U+0130: its own start.
  EXPECT_EQ(lowered.original_offset(2), 1u);
  EXPECT_EQ(lowered.original_offset(lowered.text().find('k')), text.find("\u212A"));
  // The end, and beyond, is the text's end.
  EXPECT_EQ(lowered.original_offset(lowered.text().size()), text.size());
  EXPECT_EQ(lowered.original_offset(1000), text.size());
  // Ends: an occurrence ending inside U+0130's expansion ends after it.
  EXPECT_EQ(lowered.original_end_offset(0), 0u);
  EXPECT_EQ(lowered.original_end_offset(1), 1u);
  EXPECT_EQ(lowered.original_end_offset(2), 3u);
  EXPECT_EQ(lowered.original_end_offset(4), 3u);
  EXPECT_EQ(lowered.original_end_offset(5), 4u);
  EXPECT_EQ(lowered.original_end_offset(6), 7u);  // after the Kelvin sign
  EXPECT_EQ(lowered.original_end_offset(7), text.size());
}

TEST(LowerCaseTest, FinalSigmaAndPlainText) {
  EXPECT_EQ(LowerCasedText("ΟΔΟΣ ΣΑΣ").text(), "οδος σας");
  EXPECT_EQ(LowerCasedText("ΟΔΟΣ ΣΑΣ", false).text(), "οδοσ σασ");
  const LowerCasedText ascii("Hello World");
  EXPECT_EQ(ascii.text(), "hello world");
  EXPECT_EQ(ascii.original_offset(6), 6u);
}

TEST(LowerCaseTest, CharactersLeadBack) {
  const std::u32string chars = U"x\u0130y";
  const LowerCasedChars lowered(chars);
  EXPECT_EQ(lowered.chars(), U"xi\u0307y");
  EXPECT_EQ(lowered.original_position(0), 0u);
  EXPECT_EQ(lowered.original_position(1), 1u);
  EXPECT_EQ(lowered.original_position(2), 1u);
  EXPECT_EQ(lowered.original_position(3), 2u);
  EXPECT_EQ(lowered.original_position(4), 3u);
  EXPECT_EQ(lowered.original_position(9), 3u);
  EXPECT_EQ(LowerCasedChars(U"ΣΑΣ Σ").chars(), U"σας σ");
}

TEST(LowerCaseTest, FindStopsAtTheFirstOccurrenceAcrossPieces) {
  EXPECT_EQ(find_lower_cased("Some Text", Keyword{}), 0u);
  EXPECT_EQ(find_lower_cased("Some Text", Keyword{"text"}), 5u);
  EXPECT_EQ(find_lower_cased("Some Text", Keyword{"none"}), std::nullopt);
  // Far beyond the first piece, after characters that change length.
  std::string text;
  for (int i = 0; i < 20'000; ++i) text += "\u212A\u0130 word ";
  const size_t keyword_at = text.size();
  text += "Needle and more";
  EXPECT_EQ(find_lower_cased(text, Keyword{"needle"}), keyword_at);
  // A long run without white space is one piece.
  const std::string run = std::string(200'000, 'x') + "NEEDLE";
  EXPECT_EQ(find_lower_cased(run, Keyword{"needle"}), 200'000u);
}

// Mend: a phrase is found across the pieces a text is lower-cased in, and a
// quoted keyword only at the edges of words.
TEST(LowerCaseTest, FindPhrasesAndQuotedWordsAtWordEdges) {
  const Keyword phrase{"positional writes", true};
  std::string text;
  while (text.size() < 64 * 1024 - 5) text += "filler ";
  const size_t at = text.size();
  text += "Positional Writes here";
  EXPECT_EQ(find_lower_cased(text, phrase), at);
  EXPECT_EQ(find_lower_cased("nonpositional writes; positional writes", phrase), 22u);
  EXPECT_EQ(find_lower_cased("positional writesX", phrase), std::nullopt);
  EXPECT_EQ(find_lower_cased("createWriteStream(); write it", Keyword{"write", true}), 21u);
  EXPECT_EQ(find_lower_cased("createWriteStream(); write it", Keyword{"write"}), 6u);
  EXPECT_EQ(find_lower_cased("the big bad wolf", Keyword{"big bad wo", true, true}), 4u);
  EXPECT_EQ(find_lower_cased("\u00e9t\u00e9 write", Keyword{"write", true}), 6u);
}

TEST(LowerCaseTest, DecodeAndEncode) {
  EXPECT_EQ(decode_chars("a\xffé"), U"a\uFFFDé");
  std::string out;
  append_chars_utf8(U"中文", out);
  EXPECT_EQ(out, "中文");
}

}  // namespace
}  // namespace nimbat::extractor
