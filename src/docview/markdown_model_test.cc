/*
 * Feeds short Markdown sources through `markdown_blocks` and compares the resulting blocks with
 * exact expected texts, spans and kinds. `texts` reduces a result to its block texts, so that one
 * comparison covers count, order and content, and `kind_of` reads the kind's data. Block counts
 * are asserted before blocks are indexed in most tests, because a short result would otherwise be
 * read out of bounds. The tests share one piece of state, the global `UI_LANGUAGE`, which matters
 * only where image placeholders are made.
 */
#include "src/docview/markdown_model.h"

#include <gtest/gtest.h>

#include <string>

#include "src/main/ui_state.h"

namespace nimbat::docview {
namespace {

using block::CodeBlock;
using block::Heading;
using block::ListItem;
using block::Paragraph;
using block::Quote;
using block::Rule;
using block::Table;

std::vector<std::string> texts(const std::vector<MarkdownBlock>& blocks) {
  std::vector<std::string> out;
  for (const auto& b : blocks) out.push_back(b.text);
  return out;
}

// A mismatch is recorded as a failure naming the block's text, and a default-made `Kind` is
// returned so that the caller's comparisons can still run. The default is static because the
// function returns a reference, which must outlive the call.
template <class Kind>
const Kind& kind_of(const MarkdownBlock& b) {
  const Kind* kind = std::get_if<Kind>(&b.kind);
  EXPECT_NE(kind, nullptr) << b.text;
  static const Kind kNone{};
  return kind ? *kind : kNone;
}

// The parser gives the rules as blocks 2 and 5, which keep the three lists apart. A list written
// from 0 is numbered from 1, so its items are "1." and "2.", while a list written from 3 keeps its
// start. Bullets change once, from depth 0 to depth 1; depth 2 has the same "◦" as depth 1.
TEST(MarkdownModel, ListMarkersByListKindStartAndDepth) {
  const auto blocks = markdown_blocks("3. three\n4. four\n\n---\n\n0. zero\n1. one\n\n---\n\n- a\n  - b\n    - c\n");
  ASSERT_EQ(blocks.size(), 9u);
  EXPECT_EQ(kind_of<ListItem>(blocks[0]), (ListItem{"3.", 0}));
  EXPECT_EQ(kind_of<ListItem>(blocks[1]), (ListItem{"4.", 0}));
  EXPECT_EQ(kind_of<ListItem>(blocks[3]), (ListItem{"1.", 0}));
  EXPECT_EQ(kind_of<ListItem>(blocks[4]), (ListItem{"2.", 0}));
  EXPECT_EQ(kind_of<ListItem>(blocks[6]), (ListItem{"•", 0}));
  EXPECT_EQ(kind_of<ListItem>(blocks[7]), (ListItem{"◦", 1}));
  EXPECT_EQ(kind_of<ListItem>(blocks[8]), (ListItem{"◦", 2}));
  EXPECT_EQ(texts(blocks)[8], "c");
}

// The empty marker tells a later paragraph from the start of a new item, so the indented "second"
// must not get a bullet of its own. A task item gets the ordinary bullet.
TEST(MarkdownModel, SecondParagraphOfAnItemHasNoMarker) {
  const auto blocks = markdown_blocks("- first\n\n  second\n- [x] done task\n");
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(kind_of<ListItem>(blocks[0]).marker, "•");
  EXPECT_EQ(kind_of<ListItem>(blocks[1]).marker, "");
  EXPECT_EQ(blocks[1].text, "second");
  // The check box is not shown; the task's text is.
  EXPECT_EQ(blocks[2].text, "done task");
  EXPECT_EQ(kind_of<ListItem>(blocks[2]).marker, "•");
}

// Styles add up on the way down: "both" is strong inside emph and carries both flags, and the text
// after it goes back to emph alone. The unstyled spaces between styled pieces are spans too, which
// makes ten; the one at index 8, between link and code, is covered by the joined text.
TEST(MarkdownModel, NestedStylesSplitIntoSpans) {
  const auto blocks = markdown_blocks("plain *emph **both** tail* ~~gone~~ [link](http://x) `code`\n");
  ASSERT_EQ(blocks.size(), 1u);
  const auto& spans = blocks[0].spans;
  ASSERT_EQ(spans.size(), 10u);
  EXPECT_EQ(spans[0], (MarkdownSpan{"plain ", {}}));
  EXPECT_EQ(spans[1], (MarkdownSpan{"emph ", {.emph = true}}));
  EXPECT_EQ(spans[2], (MarkdownSpan{"both", {.strong = true, .emph = true}}));
  EXPECT_EQ(spans[3], (MarkdownSpan{" tail", {.emph = true}}));
  EXPECT_EQ(spans[4], (MarkdownSpan{" ", {}}));
  EXPECT_EQ(spans[5], (MarkdownSpan{"gone", {.strikethrough = true}}));
  EXPECT_EQ(spans[6], (MarkdownSpan{" ", {}}));
  EXPECT_EQ(spans[7], (MarkdownSpan{"link", {.link = true}}));
  EXPECT_EQ(spans[9], (MarkdownSpan{"code", {.code = true}}));
  EXPECT_EQ(blocks[0].text, "plain emph both tail gone link code");
}

// Byte offsets into `text` are only usable on the spans if the two agree exactly, so the spans are
// joined again and compared. The two spaces before the line end make the hard break and are not
// kept. The bare www address becomes a link without any link markup.
TEST(MarkdownModel, BlockTextIsTheSpansJoined) {
  const auto blocks = markdown_blocks("# Title *x*\n\nline one\nline two  \nhard <b>tag</b> www.example.com\n");
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(kind_of<Heading>(blocks[0]).level, 1);
  for (const auto& b : blocks) {
    std::string joined;
    for (const auto& s : b.spans) joined += s.text;
    EXPECT_EQ(joined, b.text);
  }
  // A soft break is a space, a hard break a line feed, inline HTML stays.
  EXPECT_EQ(blocks[1].text, "line one line two\nhard <b>tag</b> www.example.com");
  EXPECT_TRUE(blocks[1].spans.back().style.link);
}

// Only the first word of the fence's info string is the language; "extra words" is dropped. A
// fence without an info string and an indented block both come from sources that name no language.
// The two blank lines before the closing fence go together with the last line's own newline.
TEST(MarkdownModel, CodeBlocksKeepTheirLanguageAndLoseTrailingNewlines) {
  const auto blocks = markdown_blocks("```json extra words\n{\"a\": 1}\n\n\n```\n\n```\n```\n\n    indented\n");
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(kind_of<CodeBlock>(blocks[0]).language, std::optional<std::string>("json"));
  EXPECT_EQ(blocks[0].text, "{\"a\": 1}");
  ASSERT_EQ(blocks[0].spans.size(), 1u);
  EXPECT_TRUE(blocks[0].spans[0].style.code);
  // An empty code block still has its one span.
  EXPECT_EQ(kind_of<CodeBlock>(blocks[1]).language, std::nullopt);
  ASSERT_EQ(blocks[1].spans.size(), 1u);
  EXPECT_EQ(blocks[1].spans[0].text, "");
  EXPECT_EQ(blocks[2].text, "indented");
}

// The HTML block yields no block at all, so the heading after it is block 4. A quote within a
// quote is still a plain `Quote`, with no record of its nesting.
TEST(MarkdownModel, HeadingsRulesQuotesAndHtml) {
  const auto blocks = markdown_blocks("## Two\n\n***\n\n> quoted\n>\n> > deeper\n\n<div>\nhidden\n</div>\n\n###### Six\n");
  ASSERT_EQ(blocks.size(), 5u);
  EXPECT_EQ(kind_of<Heading>(blocks[0]).level, 2);
  EXPECT_TRUE(std::holds_alternative<Rule>(blocks[1].kind));
  EXPECT_TRUE(blocks[1].spans.empty());
  EXPECT_TRUE(std::holds_alternative<Quote>(blocks[2].kind));
  EXPECT_EQ(blocks[3].text, "deeper");
  EXPECT_TRUE(std::holds_alternative<Quote>(blocks[3].kind));
  EXPECT_EQ(kind_of<Heading>(blocks[4]).level, 6);
}

// The language is set before each parse because the placeholder's words are fixed when the blocks
// are made. Alt text is trimmed, and alt text of spaces alone counts as none. Markup inside it is
// flattened: "*alt*" gives "alt" in a span that is not emph.
TEST(MarkdownModel, ImagesBecomePlaceholdersInTheUiLanguage) {
  UI_LANGUAGE = 1;
  auto blocks = markdown_blocks("see ![  word  ](a.png) and ![](b.png)\n");
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].text, "see 🖼 [image: word] and 🖼 [image]");
  UI_LANGUAGE = 0;
  blocks = markdown_blocks("![*alt*](a.png) ![ ](b.png)\n");
  EXPECT_EQ(blocks[0].text, "🖼 [图片: alt] 🖼 [图片]");
  EXPECT_FALSE(blocks[0].spans[0].style.emph);
}

// The row "| b |" is one cell short and is filled up with an empty one, hence the separator at the
// end of its copied line. A table with no rows copies as its header alone, without a line feed
// after it.
TEST(MarkdownModel, TablesCollectTrimmedCellTexts) {
  const auto blocks = markdown_blocks("| Name | **Size** |\n|---|---|\n| a  | 1 |\n| b |\n\n| Only | Header |\n|--|--|\n");
  ASSERT_EQ(blocks.size(), 2u);
  const Table& table = kind_of<Table>(blocks[0]);
  EXPECT_EQ(table.header, (std::vector<std::string>{"Name", "Size"}));
  ASSERT_EQ(table.rows.size(), 2u);
  EXPECT_EQ(table.rows[0], (std::vector<std::string>{"a", "1"}));
  EXPECT_EQ(blocks[0].text, "");
  EXPECT_TRUE(blocks[0].spans.empty());
  EXPECT_EQ(app::block_copy_text(blocks[0]), "Name | Size\na | 1\nb | ");
  EXPECT_EQ(app::block_copy_text(blocks[1]), "Only | Header");
  EXPECT_EQ(app::block_copy_text(MarkdownBlock{{}, {}, Rule{}, {}, {}}), "");
}

// A definition may run over several source lines, which are joined by a space, and may also stand
// after a blank line, as the one for "Pear" does.
TEST(MarkdownModel, DescriptionListsBecomeTermAndDefinitionParagraphs) {
  const auto blocks = markdown_blocks("Apple\n: a fruit\n: a company\n  that sells phones\n\nPear\n\n: a loose one\n");
  EXPECT_EQ(texts(blocks),
            (std::vector<std::string>{"Apple", "a fruit", "a company that sells phones", "Pear", "a loose one"}));
  for (const auto& b : blocks) EXPECT_TRUE(std::holds_alternative<Paragraph>(b.kind));
  // A colon without a term before it stays as written.
  EXPECT_EQ(texts(markdown_blocks(": alone\n")), (std::vector<std::string>{": alone"}));
}

// The reference mark leaves no text behind, so "Text[^1]." reads "Text.", and the note follows as
// a block of its own.
TEST(MarkdownModel, FootnotesKeepTheirDefinitionText) {
  const auto blocks = markdown_blocks("Text[^1].\n\n[^1]: The note.\n");
  EXPECT_EQ(texts(blocks), (std::vector<std::string>{"Text.", "The note."}));
}

// 2,100 headings are cut to 2,000. In the second text the list begins at 1,998 blocks, below the
// cap, and its three items bring the count to 2,001; "after" is then not started.
TEST(MarkdownModel, BlockCapStopsNewBlocksButFinishesAList) {
  std::string headings;
  for (int i = 0; i < 2100; ++i) headings += "# h" + std::to_string(i) + "\n";
  EXPECT_EQ(markdown_blocks(headings).size(), kMaxMarkdownBlocks);

  std::string text;
  for (int i = 0; i < 1998; ++i) text += "p" + std::to_string(i) + "\n\n";
  text += "- one\n- two\n- three\n\nafter\n";
  const auto blocks = markdown_blocks(text);
  // The list started at 1,998 blocks and added all three items.
  EXPECT_EQ(blocks.size(), 2001u);
  EXPECT_EQ(blocks.back().text, "three");
}

// The empty strong piece must not open a span between "a" and "b", or those two could no longer
// merge into "ab".
TEST(MarkdownModel, PushSpanMergesEqualStylesAndIgnoresEmptyPieces) {
  std::vector<MarkdownSpan> spans;
  std::string text;
  push_span(spans, text, "a", {});
  push_span(spans, text, "", {.strong = true});
  push_span(spans, text, "b", {});
  push_span(spans, text, "c", {.strong = true});
  EXPECT_EQ(text, "abc");
  EXPECT_EQ(spans, (std::vector<MarkdownSpan>{{"ab", {}}, {"c", {.strong = true}}}));
}

}  // namespace
}  // namespace nimbat::docview
