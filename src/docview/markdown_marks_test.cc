#include "src/docview/markdown_marks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <string>

#include "src/docview/navigation.h"
#include "src/docview/preview.h"
#include "src/main/ui_state.h"
#include "src/zhextractor/zhextractor.h"

namespace nimbat::docview {
namespace {

// The Text view of a Markdown source: the text the Markdown reader makes of
// it and the hits the detail finds there.
extractor::DetailContent text_view_of(std::string_view source, std::string_view query) {
  auto text = zhextractor::markdown_text_with_pieces(source);
  EXPECT_TRUE(text.ok());
  return extractor::detail_of_text(text.ok() ? text->text : std::string(), query, "doc.md");
}

// The preview's marks: per hit number, the bytes marked for it in reading
// order (span texts and cell texts), and the block marking it.
struct Marks {
  std::map<uint64_t, std::string> text;
  std::map<uint64_t, size_t> block;
};

Marks marks_of(const MarkdownPreview& preview) {
  Marks out;
  auto take = [&](std::string_view text, const std::vector<HighlightSegment>& segments, size_t block) {
    for (const HighlightSegment& s : segments) {
      if (!s.hit) continue;
      out.text[*s.hit] += std::string(text.substr(s.start, s.end - s.start));
      out.block[*s.hit] = block;
    }
  };
  for (size_t b = 0; b < preview.blocks.size(); ++b) {
    const MarkdownBlock& block = preview.blocks[b];
    for (size_t s = 0; s < block.spans.size(); ++s) take(block.spans[s].text, preview.block_segments[b][s], b);
    if (const auto* table = std::get_if<block::Table>(&block.kind)) {
      size_t cell = 0;
      for (const std::string& text : table->header) take(text, preview.cell_segments[b][cell++], b);
      for (const auto& row : table->rows) {
        for (const std::string& text : row) take(text, preview.cell_segments[b][cell++], b);
      }
    }
  }
  return out;
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// A fenced code block, which the Text view does not show, holds the word
// before a table cell does: the preview marks the cell, under the Text
// view's number, and leaves the code alone.
TEST(MarkdownMarks, ThePreviewMarksTheTextViewsHitsUnderTheirNumbers) {
  UI_LANGUAGE = 1;  // the image's placeholder in English
  const std::string source =
      "# Alpha guide\n\n"
      "Intro with alpha and **bold al**pha, `alpha code` and [a link](http://alpha.example).\n\n"
      "```alpha\n"
      "run alpha --now\n"
      "```\n\n"
      "| Name | Note |\n"
      "|------|------|\n"
      "| one | the \\| alpha &amp; cell |\n\n"
      "> quoted\n> line ALPHA\n\n"
      "- item ~~alpha~~ www.alpha.com\n\n"
      "![ an alpha shot ](p.png)\n";
  const extractor::DetailContent view = text_view_of(source, "alpha");
  // Heading, paragraph (plain, across the bold), the table cell, the quote,
  // the struck word, the link text and the image's text; not the code span,
  // the code block or the link's target.
  ASSERT_EQ(view.hits.size(), 8u) << view.text;

  const auto hits = text_view_hits_in_source(source, view.text, view.hits);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), view.hits.size());
  const MarkdownPreview preview = build_markdown_preview(source, *hits);
  const Marks marks = marks_of(preview);

  // Every hit of the Text view is marked once, on the same word.
  ASSERT_EQ(marks.text.size(), view.hits.size());
  for (uint64_t k = 0; k < view.hits.size(); ++k) {
    SCOPED_TRACE(k);
    const HitSpan& hit = view.hits[k];
    ASSERT_TRUE(marks.text.count(k));
    EXPECT_EQ(lower(marks.text.at(k)), lower(view.text.substr(hit.byte_start, hit.byte_end - hit.byte_start)));
  }
  // Which blocks: heading 0, paragraph 1 (two hits), table 3, quote 4,
  // list item 5 (two hits), the image's paragraph 6; the code block (2) is
  // not marked.
  ASSERT_EQ(preview.blocks.size(), 7u);
  ASSERT_TRUE(std::holds_alternative<block::CodeBlock>(preview.blocks[2].kind));
  ASSERT_TRUE(std::holds_alternative<block::Table>(preview.blocks[3].kind));
  EXPECT_EQ(preview.block_hits,
            (std::vector<std::vector<uint64_t>>{{0}, {1, 2}, {}, {3}, {4}, {5, 6}, {7}}));
  EXPECT_EQ(marks.block.at(3), 3u);
  // The hit across the bold boundary is one hit in two spans.
  EXPECT_EQ(marks.text.at(2), "alpha");
  // The cell's segments: the hit inside the cell's text.
  const auto& cells = preview.cell_segments[3];
  ASSERT_EQ(cells.size(), 4u);
  EXPECT_EQ(std::get<block::Table>(preview.blocks[3].kind).rows[0][1], "the | alpha & cell");
  EXPECT_EQ(cells[3], (std::vector<HighlightSegment>{{0, 6, std::nullopt}, {6, 11, 3}, {11, 18, std::nullopt}}));
  EXPECT_EQ(cells[0], (std::vector<HighlightSegment>{{0, 4, std::nullopt}}));

  // Inside the image's placeholder, the text it stands for.
  EXPECT_EQ(preview.blocks[6].text, "🖼 [image: an alpha shot]");
  EXPECT_EQ(preview.block_segments[6][0][1], (HighlightSegment{std::string("🖼 [image: an ").size(),
                                                               std::string("🖼 [image: an alpha").size(), 7}));

  // The toolbar's hit 4 of 8 is the table's.
  EXPECT_EQ(current_block_hit(preview.block_hits, 3, view.hits.size()), (std::pair<size_t, uint64_t>(3, 3)));
  EXPECT_EQ(current_block_hit(preview.block_hits, 6, view.hits.size()), (std::pair<size_t, uint64_t>(5, 6)));
  UI_LANGUAGE = 0;
}

// A detail text that is not the reader's text of this source (the file
// changed since it was indexed) gives nothing to mark by; a detail text
// cut short is the start of it and does.
TEST(MarkdownMarks, OnlyTheTextOfThisSourceIsMappedOntoIt) {
  const std::string source = "one alpha\n\ntwo alpha\n";
  const extractor::DetailContent view = text_view_of(source, "alpha");
  ASSERT_EQ(view.hits.size(), 2u);
  EXPECT_FALSE(text_view_hits_in_source("one alpha\n\nthree alpha\n", view.text, view.hits));
  EXPECT_FALSE(text_view_hits_in_source("caf\xE9 alpha\n", "caf\xE9 alpha\n\n", {}));  // not UTF-8
  const std::string cut = view.text.substr(0, 12);
  const auto hits = text_view_hits_in_source(source, cut, std::span(view.hits).first(1));
  ASSERT_TRUE(hits);
  EXPECT_EQ(*hits, (std::vector<SourceHit>{{4, 9, 0}}));
  EXPECT_EQ(text_view_hits_in_source(source, view.text, view.hits),
            (std::vector<SourceHit>{{4, 9, 0}, {15, 20, 1}}));
}

// A document too much to parse is its own Text view: every hit, code
// included, is marked where it stands.
TEST(MarkdownMarks, AVerbatimTextViewIsTheSourceItself) {
  std::string source = "```\nalpha in code\n```\n\n";
  source += std::string(70 * 1024, 'x') + "\n";  // one paragraph too long to parse
  const extractor::DetailContent view = text_view_of(source, "alpha");
  ASSERT_EQ(view.text, source);
  ASSERT_EQ(view.hits.size(), 1u);
  const auto hits = text_view_hits_in_source(source, view.text, view.hits);
  ASSERT_TRUE(hits);
  const MarkdownPreview preview = build_markdown_preview(source, *hits);
  ASSERT_TRUE(std::holds_alternative<block::CodeBlock>(preview.blocks[0].kind));
  EXPECT_EQ(preview.block_segments[0][0],
            (std::vector<HighlightSegment>{{0, 5, 0}, {5, 13, std::nullopt}}));
}

TEST(MarkdownMarks, LinesEndAtLineFeedsCarriageReturnsAndBoth) {
  const MarkdownSource source("ab\r\ncd\ref\ng");
  auto piece = [](int line, int column, int end_line, int end_column) {
    return TextOrigin{0, 0, line, column, end_line, end_column};
  };
  using Range = std::pair<uint64_t, uint64_t>;
  EXPECT_EQ(source.range(piece(1, 1, 1, 2)), (Range{0, 2}));
  EXPECT_EQ(source.range(piece(2, 2, 2, 2)), (Range{5, 6}));
  EXPECT_EQ(source.range(piece(3, 1, 4, 1)), (Range{7, 11}));
  EXPECT_EQ(source.range(piece(4, 1, 9, 9)), (Range{10, 11}));  // past the end: kept within
  EXPECT_EQ(source.range(piece(0, 0, 0, 0)), (Range{0, 0}));   // placed nowhere
}

TEST(MarkdownMarks, LiteralsAreFoundInTheirSourceInOrder) {
  using Offsets = std::vector<uint64_t>;
  // A backslash escape and an entity: the decoded characters stand where
  // their source begins.
  EXPECT_EQ(align_literal("a*b", "a\\*b"), (Offsets{0, 2, 3}));
  EXPECT_EQ(align_literal("a&b", "a&amp;b"), (Offsets{0, 1, 6}));
  // A node placed one byte early (an autolink) is found from there.
  EXPECT_EQ(align_literal("ab", " ab"), (Offsets{1, 2}));
  // A character the source does not hold (a numeric entity) stands where
  // the search was; the rest is found after it.
  EXPECT_EQ(align_literal("x*y", "x&#42;y"), (Offsets{0, 1, 6}));
  // Multi-byte characters keep their bytes together.
  EXPECT_EQ(align_literal("é!", "> é!"), (Offsets{2, 3, 4}));
  // Nothing is looked for further than the reach.
  EXPECT_EQ(align_literal("z", std::string(kAlignReach + 5, ' ') + "z"), (Offsets{0}));
}

}  // namespace
}  // namespace nimbat::docview
