#include "src/docview/navigation.h"

#include <gtest/gtest.h>

#include <string>

namespace nimbat::docview {
namespace {

// A detail over `text` with its line starts and hits at the given byte
// ranges (lines worked out from the text).
DetailView view_of(std::string text, std::vector<std::pair<uint64_t, uint64_t>> hits = {}) {
  DetailView view;
  view.text = std::move(text);
  view.text_len = view.text.size();
  view.line_starts.push_back(0);
  for (size_t i = 0; i < view.text.size(); ++i) {
    if (view.text[i] == '\n' && i + 1 < view.text.size()) view.line_starts.push_back(i + 1);
  }
  for (auto [s, e] : hits) {
    uint64_t line = 0;
    while (line + 1 < view.line_starts.size() && view.line_starts[line + 1] <= s) ++line;
    view.hits.push_back(HitSpan{s, e, line});
  }
  return view;
}

TEST(Navigation, StepsWrapAroundAndClampTheCurrentHit) {
  struct Case {
    uint64_t current, n;
    int step;
    std::optional<uint64_t> expected;
  };
  const Case cases[] = {
      {0, 3, -1, 2}, {2, 3, +1, 0}, {1, 3, +1, 2}, {9, 3, +1, 0}, {9, 3, -1, 1}, {0, 1, +1, 0}, {0, 0, +1, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stepped_hit(c.current, c.n, c.step), c.expected) << c.current << " " << c.n << " " << c.step;
  }
}

TEST(Navigation, PageOfAnOffsetAndHitsOnAPage) {
  const std::vector<PageRange> ranges{{0, 10}, {12, 12}, {14, 30}};
  EXPECT_EQ(page_of_offset(ranges, 0), 0u);
  EXPECT_EQ(page_of_offset(ranges, 11), 0u);
  EXPECT_EQ(page_of_offset(ranges, 12), 1u);
  EXPECT_EQ(page_of_offset(ranges, 14), 2u);
  EXPECT_EQ(page_of_offset(ranges, 99), 2u);
  EXPECT_EQ(page_of_offset({}, 5), 0u);
  const std::vector<HitSpan> hits{{0, 2, 0}, {12, 13, 0}, {14, 15, 0}, {29, 30, 0}};
  EXPECT_EQ(hits_on_page(hits, ranges[0]), 1u);
  // An empty page's range still holds a hit at its start.
  EXPECT_EQ(hits_on_page(hits, ranges[1]), 1u);
  EXPECT_EQ(hits_on_page(hits, ranges[2]), 2u);
}

TEST(Navigation, ParagraphOfTheCurrentHit) {
  std::vector<MatchParagraph> paragraphs(3);
  paragraphs[0].byte_start = paragraphs[0].byte_end = 5;  // empty: never holds a hit
  paragraphs[1].byte_start = 0, paragraphs[1].byte_end = 10;
  paragraphs[2].byte_start = 10, paragraphs[2].byte_end = 20;
  const std::vector<HitSpan> hits{{5, 6, 0}, {10, 12, 0}};
  EXPECT_EQ(paragraph_of_hit(paragraphs, hits, 0), std::optional<size_t>(1));
  EXPECT_EQ(paragraph_of_hit(paragraphs, hits, 1), std::optional<size_t>(2));
  EXPECT_EQ(paragraph_of_hit(paragraphs, hits, 2), std::nullopt);
}

TEST(Navigation, CurrentBlockHitIsTheBlockMarkingThatHit) {
  // Hits 0-2 in block 0, 3 and 4 in block 2; hit 5 is shown nowhere (the
  // preview does not show all of the text), 6 in block 3.
  const std::vector<std::vector<uint64_t>> marked{{0, 1, 2}, {}, {3, 4}, {6}};
  using Pair = std::pair<size_t, uint64_t>;
  EXPECT_EQ(current_block_hit(marked, 0, 10), Pair(0, 0));
  EXPECT_EQ(current_block_hit(marked, 2, 10), Pair(0, 2));
  EXPECT_EQ(current_block_hit(marked, 3, 10), Pair(2, 3));
  EXPECT_EQ(current_block_hit(marked, 5, 10), std::nullopt);
  EXPECT_EQ(current_block_hit(marked, 6, 10), Pair(3, 6));
  // Past the marked hits (a preview cut short): the last one.
  EXPECT_EQ(current_block_hit(marked, 9, 10), Pair(3, 6));
  // The detail's hits end first: the stored index is clamped to them.
  EXPECT_EQ(current_block_hit(marked, 9, 2), Pair(0, 1));
  EXPECT_EQ(current_block_hit(marked, 0, 0), std::nullopt);
  EXPECT_EQ(current_block_hit(std::vector<std::vector<uint64_t>>{{}, {}}, 1, 5), std::nullopt);
}

TEST(Navigation, TextCopyTakesTheParagraphBetweenBlankLines) {
  const std::string text = "intro\n\n  one\ntwo\nthree\nfour\nfive  \n\t\noutro\n";
  const auto at = text.find("three");
  auto view = view_of(text, {{at, at + 5}});
  EXPECT_EQ(text_copy_passage(view, 0), "one\ntwo\nthree\nfour\nfive");
  // On a blank line: nothing.
  const auto blank = text.find("\t");
  view = view_of(text, {{blank, blank + 1}});
  EXPECT_EQ(text_copy_passage(view, 0), "");
  // Without hits: the paragraph of line 0.
  EXPECT_EQ(text_copy_passage(view_of(text), 0), "intro");
  // Without line starts: the whole text, trimmed.
  DetailView bare;
  bare.text = " all \n";
  bare.text_len = bare.text.size();
  EXPECT_EQ(text_copy_passage(bare, 0), "all");
}

TEST(Navigation, TextCopyStopsAtTheLineAndByteLimits) {
  // 200 lines without blank lines, the hit on line 100.
  std::string text;
  for (int i = 0; i < 200; ++i) text += "line" + std::to_string(i) + "\n";
  const auto at = text.find("line100\n");
  std::string passage = text_copy_passage(view_of(text, {{at, at + 4}}), 0);
  EXPECT_EQ(passage.substr(0, 7), "line40\n");
  EXPECT_EQ(passage.substr(passage.size() - 7), "line159");

  // Long lines: the passage stays under 8,000 bytes around the hit's line.
  std::string wide;
  for (int i = 0; i < 100; ++i) wide += std::string(999, 'a' + i % 26) + "\n";
  const uint64_t hit = 50 * 1000;
  passage = text_copy_passage(view_of(wide, {{hit, hit + 1}}), 0);
  EXPECT_LT(passage.size(), kCopyPassageBytes);
  EXPECT_NE(passage.find(std::string(999, 'a' + 50 % 26)), std::string::npos);

  // A single line longer than the limit is still taken.
  const std::string huge = "x\n" + std::string(20000, 'y') + "\nz\n";
  passage = text_copy_passage(view_of(huge, {{5, 6}}), 0);
  EXPECT_EQ(passage, std::string(20000, 'y'));
}

TEST(Navigation, SnippetsAndPreviewCopy) {
  DetailView view = view_of("abc def", {{4, 7}});
  EXPECT_EQ(snippets_copy_passage(view, 0), "");
  view.paragraphs.resize(2);
  view.paragraphs[0].text = "first";
  view.paragraphs[0].byte_start = 0, view.paragraphs[0].byte_end = 3;
  view.paragraphs[1].text = "second";
  view.paragraphs[1].byte_start = 3, view.paragraphs[1].byte_end = 7;
  EXPECT_EQ(snippets_copy_passage(view, 0), "second");
  EXPECT_EQ(snippets_copy_passage(view, 5), "first");

  // A PDF preview has no Markdown: nothing to copy.
  view.preview = preview_state::Ready{PreviewData{PdfPreview{{{0, 7}}, 1}, std::nullopt}};
  EXPECT_EQ(preview_copy_passage(view, 0), "");
  MarkdownPreview markdown;
  markdown.blocks.push_back(MarkdownBlock{{}, "no hits", block::Paragraph{}, {}, {}});
  markdown.blocks.push_back(MarkdownBlock{{}, "def block", block::Paragraph{}, {}, {}});
  markdown.block_hits = {{}, {0}};
  view.preview = preview_state::Ready{PreviewData{{}, markdown}};
  EXPECT_EQ(preview_copy_passage(view, 0), "def block");
}

}  // namespace
}  // namespace nimbat::docview
