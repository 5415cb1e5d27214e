#include <gtest/gtest.h>

#include <string>

#include "src/zhextractor/limits.h"
#include "src/zhextractor/test_support.h"
#include "src/zhextractor/zhextractor.h"

namespace nimbat::zhextractor {
namespace {

using testing_util::Language;
using testing_util::TempFile;

std::string markdown(std::string_view source) {
  TempFile file("doc.md", source);
  auto text = extract_markdown(file.str());
  EXPECT_TRUE(text.ok()) << text.error().text();
  return text.ok() ? *text : "<failed>";
}

TEST(MarkdownTest, TextNodesBecomeBlocksAndEmphasisGlues) {
  struct Case {
    const char* source;
    const char* text;
  };
  const Case cases[] = {
      {"# Title\n\nPara one\nline two\n", "Title\n\nPara one\n\nline two\n\n"},
      {"Hello *world*!", "Hello world!\n\n"},
      {"*a* and *b*", "a and b\n\n"},
      {"**bold** start", "bold start\n\n"},
      {"end in *emphasis*", "end in emphasis\n\n"},
      {"`code` after\n\n```\nfenced\n```\n\n<div>\nhtml block\n</div>\n", " after\n\n"},
      {"see [docs](https://example.invalid/target) and ![alt](img.png)", "see \n\ndocs\n\n and \n\nalt\n\n"},
      // Extensions are off: tables and strikethrough stay literal.
      {"| a | b |\n|---|---|\n| 1 | 2 |", "| a | b |\n\n|---|---|\n\n| 1 | 2 |\n\n"},
      {"~~struck~~", "~~struck~~\n\n"},
      // Escapes and entities are resolved inside one run of text.
      {"a \\* b &amp; c [d", "a * b & c [d\n\n"},
      {"- one\n- two\n\n> quoted", "one\n\ntwo\n\nquoted\n\n"},
      {"", ""},
      {"---\n", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(markdown(c.source), c.text) << c.source;
  }
}

// Regression: some inputs made the parser superlinear (1 MB of this line
// took 11 s, 2 MB 75 s, 50 MB never finished), and the whole build waited.
// A document past the size limit, or with a stretch of text lines that
// could be one paragraph past the stretch limit, is taken as plain text in
// one pass; long documents of short paragraphs, list items and headings are
// still parsed.
TEST(MarkdownTest, InputsTooMuchForTheParserAreTakenAsPlainText) {
  const std::string hostile_line = "a **b** [l](http://x) ";
  std::string one_line;
  while (one_line.size() <= kMaxMarkdownStretchBytes) one_line += hostile_line;
  std::string table = "| a | b |\n|---|---|\n";
  while (table.size() <= kMaxMarkdownStretchBytes) table += "| 1 | 2 |\n";
  std::string large;
  while (large.size() <= kMaxMarkdownParseBytes) large += "word\n\n";
  for (const std::string& source : {one_line, table, large}) {
    EXPECT_EQ(markdown(source), source) << source.substr(0, 40);
  }

  std::string items;
  std::string item_blocks;
  while (items.size() <= 2 * kMaxMarkdownStretchBytes) {
    items += "- item **x**\n# heading\n> quote\n1. one\n";
    item_blocks += "item x\n\nheading\n\nquote\n\none\n\n";
  }
  EXPECT_EQ(markdown(items), item_blocks);
}

TEST(MarkdownTest, OnlyUtf8IsAccepted) {
  // GBK bytes of "中文": decoded in a .txt file, refused here.
  TempFile gbk("gbk.md", "\xD6\xD0\xCE\xC4");
  {
    Language english(testing_util::kEnglish);
    auto text = extract_markdown(gbk.str());
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error().text(), "Failed to extract Markdown text");
    EXPECT_TRUE(text.error().cause().has_value());
  }
  Language chinese(testing_util::kChinese);
  EXPECT_EQ(extract_markdown("/nowhere/missing.md").error().text(), "提取Markdown文本失败");
}

TEST(StripHtmlTest, TagsSpacesAndEntities) {
  struct Case {
    const char* html;
    const char* text;
  };
  const Case cases[] = {
      {"<p>A &amp; B</p>\n<p>C</p>", " A & B C "},
      {"a > b", "a  b"},
      {"&amp;lt;b&amp;gt;", "<b>"},
      {"<script>var x = 1;</script>", " var x = 1; "},
      {"a\t\tb\r\nc", "a b c"},
      {"x  \n y", "x   y"},
      {"&nbsp;&quot;&apos;&copy;&#65;", " \"'&copy;&#65;"},
      {"<a href='x>y'>link</a>", " y'link "},
      {"中文<br/>字", "中文 字"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(strip_html(c.html), c.text) << c.html;
  }
}

}  // namespace
}  // namespace nimbat::zhextractor
