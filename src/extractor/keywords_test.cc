#include "src/extractor/keywords.h"

#include <gtest/gtest.h>

namespace nimbat::extractor {
namespace {

using Keywords = std::vector<std::string>;

TEST(KeywordsTest, DecorationsAreRemoved) {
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
      {"\"title:foo*\"", {"foo*"}},
      {"(foo bar~2", {"(foo", "bar~2"}},
      {"same same", {"same", "same"}},
      {"'\"mixed'\"", {"mixed"}},
      {"\"quoted phrase here\"", {"quoted", "phrase", "here"}},
      {"--+-x", {"x"}},
      {"ΣΑΣ", {"σας"}},
      {"  \t\n ", {}},
      {"+ - \" * ^ OR", {}},
      {"中文\u3000搜索\u00a0测试", {"中文", "搜索", "测试"}},
      {"Linux内核", {"linux内核"}},
  };
  for (const auto& [query, expected] : cases) EXPECT_EQ(extract_keywords(query), expected) << query;
}

TEST(KeywordsTest, NextKeywordStepsThroughTheQuery) {
  const std::string query = " OR Alpha  \"\" beta";
  size_t position = 0;
  EXPECT_EQ(next_keyword(query, position), "alpha");
  EXPECT_EQ(next_keyword(query, position), "beta");
  EXPECT_EQ(position, query.size());
  EXPECT_EQ(next_keyword(query, position), std::nullopt);
}

TEST(KeywordsTest, BytesThatAreNotUtf8AreNotWhiteSpace) {
  const Keywords keywords = extract_keywords("a\xff" "b c");
  ASSERT_EQ(keywords.size(), 2u);
  EXPECT_EQ(keywords[1], "c");
}

TEST(KeywordsTest, TrimWhiteSpace) {
  EXPECT_EQ(trim_white_space(" \u3000 text \u00a0\n"), "text");
  EXPECT_EQ(trim_white_space("\u2028"), "");
  EXPECT_EQ(trim_white_space("\xff "), "\xff");
  EXPECT_EQ(trim_white_space(""), "");
}

}  // namespace
}  // namespace nimbat::extractor
