#include "src/docview/preview.h"

#include <gtest/gtest.h>

#include <string>

namespace nimbat::docview {
namespace {

using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;

// Every occurrence of an ASCII `word` in `text`, as character positions
// (the test texts are ASCII before their hits).
BlockHitFinder finder_of(std::string word) {
  return [word](std::string_view text) {
    Ranges out;
    if (word.empty()) return out;
    for (size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + word.size())) {
      out.emplace_back(at, at + word.size());
    }
    return out;
  };
}

TEST(PreviewPdf, PageRangesFollowTheDetailTextLayout) {
  EXPECT_EQ(pdf_page_ranges(std::vector<uint64_t>{10, 0}, 14), (std::vector<PageRange>{{0, 10}, {12, 12}}));
  EXPECT_EQ(pdf_page_ranges(std::vector<uint64_t>{10, 0}, 11), (std::vector<PageRange>{{0, 10}, {11, 11}}));
  EXPECT_EQ(pdf_page_ranges(std::vector<uint64_t>{10, 5}, 6), (std::vector<PageRange>{{0, 6}, {6, 6}}));
  EXPECT_EQ(pdf_page_ranges(std::vector<uint64_t>{UINT64_MAX, 3}, UINT64_MAX),
            (std::vector<PageRange>{{0, UINT64_MAX}, {UINT64_MAX, UINT64_MAX}}));
  EXPECT_TRUE(pdf_page_ranges({}, 10).empty());
}

TEST(PreviewMarkdown, CharacterPositionsBecomeByteOffsets) {
  const std::string text = "aé中b";  // bytes 0, 1, 3, 6, end 7
  EXPECT_EQ(char_ranges_to_bytes(text, Ranges{{1, 3}, {3, 4}, {0, 0}}), (Ranges{{1, 6}, {6, 7}, {0, 0}}));
}

TEST(PreviewMarkdown, AHitAcrossABoldBoundaryHasOneSegmentInEachSpan) {
  const auto blocks = markdown_blocks("say hel**lo world** now\n");
  ASSERT_EQ(blocks.size(), 1u);
  // "say hello world now": the hit "hello" crosses into the bold span.
  const auto segments = block_highlight_segments(blocks[0], Ranges{{4, 9}, {16, 19}});
  ASSERT_EQ(segments.size(), 3u);
  using H = HighlightSegment;
  EXPECT_EQ(segments[0], (std::vector<H>{{0, 4, std::nullopt}, {4, 7, 0}}));
  EXPECT_EQ(segments[1], (std::vector<H>{{0, 2, 0}, {2, 8, std::nullopt}}));
  EXPECT_EQ(segments[2], (std::vector<H>{{0, 1, std::nullopt}, {1, 4, 1}}));
}

TEST(PreviewMarkdown, SegmentsCoverEverySpanExactly) {
  MarkdownPreview preview = build_markdown_preview(
      "# Alpha *alpha*\n\nno match\n\n| alpha |\n|---|\n| alpha |\n\n```\nalpha\n```\n", finder_of("alpha"));
  ASSERT_EQ(preview.blocks.size(), 4u);
  EXPECT_EQ(preview.block_hit_counts, (std::vector<uint64_t>{1, 0, 0, 1}));  // table cells are not searched
  for (size_t b = 0; b < preview.blocks.size(); ++b) {
    const auto& spans = preview.blocks[b].spans;
    ASSERT_EQ(preview.block_segments[b].size(), spans.size());
    for (size_t s = 0; s < spans.size(); ++s) {
      uint64_t covered = 0;
      for (const auto& segment : preview.block_segments[b][s]) {
        EXPECT_EQ(segment.start, covered);
        EXPECT_LT(segment.start, segment.end);
        covered = segment.end;
      }
      EXPECT_EQ(covered, spans[s].text.size());
    }
  }
  EXPECT_FALSE(preview.too_long);

  // No keywords: one plain segment per span, no counts.
  preview = build_markdown_preview("plain *text*\n", finder_of(""));
  EXPECT_EQ(preview.block_hit_counts, (std::vector<uint64_t>{0}));
  EXPECT_EQ(preview.block_segments[0][1], (std::vector<HighlightSegment>{{0, 4, std::nullopt}}));
}

TEST(PreviewMarkdown, TooManyBlocksAreMarked) {
  std::string text;
  for (int i = 0; i < 2050; ++i) text += "# h\n";
  const MarkdownPreview preview = build_markdown_preview(text, finder_of("h"));
  EXPECT_EQ(preview.blocks.size(), 2000u);
  EXPECT_TRUE(preview.too_long);
}

TEST(PreviewMarkdown, BytesDecodeByMarkAndDetection) {
  EXPECT_EQ(decode_markdown_bytes(""), "");
  EXPECT_EQ(decode_markdown_bytes("\xEF\xBB\xBF# T"), "# T");
  EXPECT_EQ(decode_markdown_bytes(std::string("\xFF\xFE#\0 \0\x2D\x4E", 8)), "# 中");
  EXPECT_EQ(decode_markdown_bytes("x"), "x");
}

}  // namespace
}  // namespace nimbat::docview
