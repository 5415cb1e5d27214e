/*
 * Checks how queries are cut into keywords and which occurrences the edges of quoted ones allow.
 * Two tables send their queries through extract_keywords by way of the `texts` helper, which folds
 * the `quoted` and `open_end` flags into the text so that a row can state them as one string. The
 * tests share no state, so each can run alone.
 */
#include "src/extractor/keywords.h"

#include <gtest/gtest.h>

namespace nimbat::extractor {
namespace {

using Keywords = std::vector<std::string>;

// The keywords' texts, a quoted one written between double quotes, an open
// end marked with a "*" after it.
Keywords texts(std::string_view query) {
  Keywords out;
  for (const Keyword& k : extract_keywords(query)) {
    // Quotes inside the text are not escaped, so an expected value may hold more than the outer
    // pair.
    out.push_back(k.quoted ? "\"" + k.text + "\"" + (k.open_end ? "*" : "") : k.text);
  }
  return out;
}

TEST(KeywordsTest, DecorationsAreRemoved) {
  // Rows worth tracing: in '"mixed'" the apostrophes enclose "mixed with its leading quote, and
  // the last quote is passed over as glued on. In "title:foo*" the opening quote comes before the
  // colon, so neither prefix nor star is removed. The final sigma in the Greek row takes its
  // word-end form.
  const std::vector<std::pair<std::string, Keywords>> cases = {
      {"+Apple -pear", {"apple", "pear"}},
      {"title:Report^2", {"report"}},
      {"^2", {}},
      {"content:\"Hello", {"hello"}},
      {"\"", {}},
      {"foo**", {"foo"}},
      {"*", {}},
      {"f*o", {"f*o"}},
      {"a OR b AND NOT c", {"a", "b", "c"}},
      {"in into Or aNd", {"into"}},
      {"https://Example.org/X", {"https://example.org/x"}},
      {"dir/sub:file", {"dir/sub:file"}},
      {"a:b:c", {"b:c"}},
      {":abc", {":abc"}},
      {":a:b", {":a:b"}},
      {"abc:", {}},
      {"\"title:foo*\"", {"\"title:foo*\""}},
      {"(foo bar~2", {"(foo", "bar~2"}},
      {"same same", {"same", "same"}},
      {"'\"mixed'\"", {"\"\"mixed\""}},
      {"--+-x", {"x"}},
      {"ΣΑΣ", {"σας"}},
      {"  \t\n ", {}},
      {"+ - \" * ^ OR", {}},
      {"中文\u3000搜索\u00a0测试", {"中文", "搜索", "测试"}},
      {"Linux内核", {"linux内核"}},
  };
  for (const auto& [query, expected] : cases) EXPECT_EQ(texts(query), expected) << query;
}

// Mend: a quoted text is one keyword, as the search takes it (its words
// were keywords of their own, so every word of a phrase was marked
// wherever it stood, also inside longer words).
TEST(KeywordsTest, QuotedTextIsOneKeyword) {
  // "Near Words"~2 is declined as a quoted text, so its halves are cleaned as plain words: the
  // first loses its leading quote, while the second ends in "2", which shields its inner quote
  // from stripping. The empty and blank quoted texts after " padded " give no keyword.
  const std::vector<std::pair<std::string, Keywords>> cases = {
      {"\"Positional Writes\"", {"\"positional writes\""}},
      {"'it\\'s here' \"a \\\"b\\\" c\"", {"\"it's here\"", "\"a \"b\" c\""}},
      {"+content:\"Big  Bad\"^2 -(\"x y\") Tail", {"\"big  bad\"", "\"x y\"", "tail"}},
      {"\" padded \" \"\" \"  \"", {"\"padded\""}},
      {"\"big bad wo\"* next", {"\"big bad wo\"*", "next"}},
      {"\"write\"", {"\"write\""}},
      // A slop: the words need not stand together.
      {"\"Near Words\"~2", {"near", "words\"~2"}},
      {"\"no slop\"~0 \"tilde alone\"~", {"\"no slop\"", "\"tilde alone\""}},
      // Without its closing quote, a quote groups nothing.
      {"\"open phrase", {"open", "phrase"}},
      {"OR \"or\"", {"\"or\""}},
      {"\"ΣΑΣ Λόγος\"", {"\"σας λόγος\""}},
  };
  for (const auto& [query, expected] : cases) EXPECT_EQ(texts(query), expected) << query;
}

TEST(KeywordsTest, QuotedKeywordsMeetTheEdgesOfWords) {
  const Keyword word{"write"};
  const Keyword phrase{"positional writes", true};
  const Keyword prefix{"big bad wo", true, true};
  // Begins and ends with parentheses, which are not word characters, so it asks for no edges
  // although it is quoted.
  const Keyword symbols{"(x)", true};
  EXPECT_EQ(word.edges(), WordEdges{});
  EXPECT_EQ(phrase.edges(), (WordEdges{true, true}));
  EXPECT_EQ(prefix.edges(), (WordEdges{true, false}));
  EXPECT_EQ(symbols.edges(), WordEdges{});
  const WordEdges both = phrase.edges();
  EXPECT_TRUE(both.kept_by(0, 0));
  EXPECT_TRUE(both.kept_by(' ', '.'));
  // Letters outside ASCII do not count as word characters, so they may stand right next to an
  // occurrence.
  EXPECT_TRUE(both.kept_by(U'中', U'é'));
  EXPECT_FALSE(both.kept_by('e', ' '));
  EXPECT_FALSE(both.kept_by(' ', 'S'));
  EXPECT_FALSE(both.kept_by('7', ' '));
  // The open end lets "r" follow, as in "big bad wor"; the start is still checked, so the next
  // line fails on the "a" before it.
  EXPECT_TRUE(prefix.edges().kept_by(' ', 'r'));
  EXPECT_FALSE(prefix.edges().kept_by('a', 'r'));
}

TEST(KeywordsTest, ExcerptKeywordIsTheFirstQuotedOne) {
  EXPECT_EQ(excerpt_keyword(extract_keywords("")), nullptr);
  // The vector is a temporary that lives until the end of the full expression, so the text has to
  // be read in the same statement; a pointer kept for a later line would dangle.
  EXPECT_EQ(excerpt_keyword(extract_keywords("kernel module"))->text, "kernel");
  EXPECT_EQ(excerpt_keyword(extract_keywords("kernel \"positional writes\" \"b c\""))->text, "positional writes");
}

TEST(KeywordsTest, NextKeywordStepsThroughTheQuery) {
  // The first call drops "OR" and stops after "Alpha" at position 9; the second passes the empty
  // quotes and ends at 18, the size of the query.
  const std::string query = " OR Alpha  \"\" beta";
  size_t position = 0;
  EXPECT_EQ(next_keyword(query, position), Keyword{"alpha"});
  EXPECT_EQ(next_keyword(query, position), Keyword{"beta"});
  EXPECT_EQ(position, query.size());
  EXPECT_EQ(next_keyword(query, position), std::nullopt);
}

TEST(KeywordsTest, BytesThatAreNotUtf8AreNotWhiteSpace) {
  // The literal is split because "\xffb" would be read as one longer hex escape. The bad byte does
  // not end the word, so two keywords come out, not three.
  const Keywords keywords = texts("a\xff" "b c");
  ASSERT_EQ(keywords.size(), 2u);
  EXPECT_EQ(keywords[1], "c");
}

TEST(KeywordsTest, TrimWhiteSpace) {
  EXPECT_EQ(trim_white_space(" \u3000 text \u00a0\n"), "text");
  EXPECT_EQ(trim_white_space("\u2028"), "");
  // The blank goes, then the walk back meets the undecodable byte and stops, so that byte is kept.
  EXPECT_EQ(trim_white_space("\xff "), "\xff");
  EXPECT_EQ(trim_white_space(""), "");
}

}  // namespace
}  // namespace nimbat::extractor
