#include <cmark-gfm.h>
#include <gtest/gtest.h>

#include <memory>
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

// The nodes the parser builds for `source`, as the reader parses it.
size_t parsed_nodes(const std::string& source) {
  std::unique_ptr<cmark_node, void (*)(cmark_node*)> document(
      cmark_parse_document(source.data(), source.size(), CMARK_OPT_DEFAULT), cmark_node_free);
  std::unique_ptr<cmark_iter, void (*)(cmark_iter*)> iter(cmark_iter_new(document.get()), cmark_iter_free);
  size_t nodes = 0;
  cmark_event_type event;
  while ((event = cmark_iter_next(iter.get())) != CMARK_EVENT_DONE) nodes += event == CMARK_EVENT_ENTER ? 1 : 0;
  return nodes;
}

std::string repeated(std::string_view unit, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// The bound is never below what the parser builds, whatever the markup:
// every kind of block and inline, nested by markers and by indentation.
TEST(MarkdownTest, TheNodeBoundIsNeverBelowTheParsedNodes) {
  std::string outline;
  for (int depth = 1; depth <= 300; ++depth) outline += repeated("> - ", depth / 2) + (depth % 2 ? "> " : "") + "x\n";
  std::string indented;
  for (int depth = 0; depth < 100; ++depth) indented += repeated("  ", depth) + "- item\n";
  const std::string cases[] = {
      "",
      "\n\n\n",
      "plain words\non two lines\n\nand a paragraph",
      "# atx\nsetext\n===\n\n---\n***\n",
      repeated("- a\n", 50),
      repeated("1. a\n2) b\n", 20),
      repeated("* x\n+ y\n-\n", 20),
      repeated("- > - > - > x\n", 30),
      repeated(">", 500) + " deep\n",
      outline,
      indented,
      repeated("*a* _b_ **c** __d__ ", 40),
      repeated("[l](http://x) ![i](y) <http://z> <b>h</b> `c` &amp; &#65; \\* ", 20),
      "```\nfenced\n```\n    indented code\n\n<div>\nhtml\n</div>\n",
      "hard  \nbreak\\\nagain",
      repeated("[ref]\n\n", 10) + "[ref]: http://x\n",
      "***x*** **a *b* c** *[a*](b)*",
      "- a\n\n  b\n\n      code\n> q\nlazy\n",
  };
  for (const std::string& source : cases) {
    EXPECT_LE(parsed_nodes(source), markdown_node_bound(source)) << source.substr(0, 60);
  }
}

// Regression: markup that makes nearly a node a byte kept the parser's tree
// at 520-730 MB for 4 MB of text, and took half a minute or more; all of
// it was under the size and paragraph limits. Markup past the node bound is
// taken as plain text; the same markup a little under it is still parsed.
TEST(MarkdownTest, MarkupThatWouldMakeTooManyNodesIsTakenAsPlainText) {
  struct Case {
    const char* name;
    std::string unit;  // repeated until the bound is passed
  };
  std::string outline;
  for (int depth = 1; depth <= 700; ++depth) outline += repeated("> - ", depth / 2) + (depth % 2 ? "> " : "") + "x\n";
  const Case cases[] = {
      {"list items", "- a\n"},
      {"nested quotes and lists", "- > - > - > x\n"},
      {"emphasis", repeated("*a* ", 15) + "\n\n"},
      {"an outline hundreds of levels deep", outline},
  };
  for (const Case& c : cases) {
    // Each unit ends its lines, so its nodes add up.
    const size_t per_unit = markdown_node_bound(c.unit) - 1;
    const std::string source = repeated(c.unit, kMaxMarkdownNodes / per_unit + 1);
    ASSERT_GT(markdown_node_bound(source), kMaxMarkdownNodes) << c.name;
    ASSERT_LT(source.size(), kMaxMarkdownParseBytes) << c.name;
    EXPECT_EQ(markdown(source), source) << c.name;
  }
  const std::string items = repeated("- a\n", (kMaxMarkdownNodes - 1) / 5);
  ASSERT_LE(markdown_node_bound(items), kMaxMarkdownNodes);
  EXPECT_EQ(markdown(items), repeated("a\n\n", items.size() / 4));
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
