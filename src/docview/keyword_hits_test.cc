#include "src/docview/keyword_hits.h"

#include <gtest/gtest.h>

namespace nimbat::docview {
namespace {

// Unquoted keywords.
std::vector<KeywordChars> words(const std::vector<std::u32string>& keywords) {
  std::vector<KeywordChars> out;
  for (const std::u32string& k : keywords) out.push_back({k, {}});
  return out;
}

std::vector<HitRange> hits(const std::vector<std::u32string>& keywords, std::string_view text, size_t limit = 0) {
  bool truncated = false;
  return find_keyword_hits(words(keywords), text, limit, truncated);
}

std::vector<HitRange> query_hits(std::string_view query, std::string_view text) {
  bool truncated = false;
  return find_keyword_hits(keyword_chars(query), text, 0, truncated);
}

TEST(KeywordHitsTest, FirstKeywordAtAPositionWinsAndRangesMerge) {
  EXPECT_EQ(hits({U"ab", U"abc"}, "abcd"), (std::vector<HitRange>{{0, 2}}));
  EXPECT_EQ(hits({U"abc", U"ab"}, "abcd"), (std::vector<HitRange>{{0, 3}}));
  EXPECT_EQ(hits({U"aa"}, "aaaa"), (std::vector<HitRange>{{0, 4}}));
  EXPECT_EQ(hits({U"ab", U"cd"}, "abcd"), (std::vector<HitRange>{{0, 4}}));
  EXPECT_EQ(hits({U"b"}, "abcb"), (std::vector<HitRange>{{1, 2}, {3, 4}}));
  // Character positions, not bytes.
  EXPECT_EQ(hits({U"搜索"}, "全文搜索工具"), (std::vector<HitRange>{{2, 4}}));
}

TEST(KeywordHitsTest, CaseRules) {
  EXPECT_EQ(hits({U"é"}, "É"), (std::vector<HitRange>{{0, 1}}));
  EXPECT_EQ(hits({U"word"}, "WoRd"), (std::vector<HitRange>{{0, 4}}));
  EXPECT_TRUE(hits({U"k"}, "\u212A").empty());  // Kelvin sign
  EXPECT_TRUE(hits({U"i"}, "\u0130").empty());
  EXPECT_EQ(hits({U"σ"}, "Σ"), (std::vector<HitRange>{{0, 1}}));
}

TEST(KeywordHitsTest, LimitAndTruncation) {
  bool truncated = false;
  EXPECT_EQ(find_keyword_hits(words({U"x"}), std::string_view("x.x.x"), 2, truncated).size(), 3u);
  EXPECT_TRUE(truncated);
  truncated = false;
  EXPECT_EQ(find_keyword_hits(words({U"x"}), std::string_view("x.x"), 2, truncated).size(), 2u);
  EXPECT_FALSE(truncated);
  EXPECT_EQ(find_keyword_hits(words({U"x"}), std::string_view("x.x.x.x"), 0, truncated).size(), 4u);
  EXPECT_FALSE(truncated);
  truncated = true;  // never cleared
  EXPECT_TRUE(find_keyword_hits({}, std::string_view("x"), 1, truncated).empty());
  EXPECT_TRUE(find_keyword_hits(words({U"x"}), std::string_view(""), 1, truncated).empty());
  EXPECT_TRUE(truncated);
}

TEST(KeywordHitsTest, KeywordCharsFollowTheQueryKeywords) {
  EXPECT_EQ(keyword_chars("+Foo title:中文 OR"), words({U"foo", U"中文"}));
  EXPECT_EQ(keyword_chars("\"Big Bad\"*"), (std::vector<KeywordChars>{{U"big bad", {true, false}}}));
  EXPECT_TRUE(keyword_chars("AND OR").empty());
}

// Mend: the hits of a phrase are its occurrences, and a quoted word counts
// only as a whole word; the words of a phrase, alone or inside longer
// words, are no hits (F3 stepped through "Write" of "createWriteStream").
TEST(KeywordHitsTest, PhrasesAndQuotedWordsHitWhereTheSearchFoundThem) {
  const std::string text =
      "positional writes; fs.createWriteStream() writes, Positional Writes. nonpositional writes "
      "positional writesX positional\nwrites";
  EXPECT_EQ(query_hits("\"positional writes\"", text), (std::vector<HitRange>{{0, 17}, {50, 67}}));
  EXPECT_EQ(query_hits("\"write\"", text), (std::vector<HitRange>{}));
  EXPECT_EQ(query_hits("\"writes\"", text).size(), 5u);
  // An open end: the last word may run on.
  EXPECT_EQ(query_hits("\"positional wri\"*", text).size(), 3u);
  // Unquoted words keep matching anywhere, case aside.
  EXPECT_EQ(query_hits("write", text).size(), 7u);
  // Characters outside ASCII are no word characters: the edges hold there.
  EXPECT_EQ(query_hits("\"writes\"", "été writes中"), (std::vector<HitRange>{{4, 10}}));
}

}  // namespace
}  // namespace nimbat::docview
