#include "src/docview/preview.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "src/main/pdf_library.h"
#include "src/zhextractor/zhextractor.h"
#include "src/main/ui_state.h"

namespace nimbat::docview {
namespace {

using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;

// Every occurrence of an ASCII `word` in `text`, as character positions
// (the test texts are ASCII before their hits).
BlockHitFinder finder_of(std::string word) {
  return [word](std::string_view text) {
    Ranges out;
    // An empty word is found at every position and would advance the search by zero, so without
    // this return the loop would never end.
    if (word.empty()) return out;
    for (size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + word.size())) {
      out.emplace_back(at, at + word.size());
    }
    return out;
  };
}

TEST(PreviewPdf, PageRangesFollowTheDetailTextLayout) {
  // The first page takes bytes 0 to 10 and its separator 10 to 12, so the empty second page sits
  // at 12.
  EXPECT_EQ(pdf_page_ranges(std::vector<uint64_t>{10, 0}, 14), (std::vector<PageRange>{{0, 10}, {12, 12}}));
  // With one byte less than page and separator need, the second page's start of 12 is cut to 11.
  EXPECT_EQ(pdf_page_ranges(std::vector<uint64_t>{10, 0}, 11), (std::vector<PageRange>{{0, 10}, {11, 11}}));
  EXPECT_EQ(pdf_page_ranges(std::vector<uint64_t>{10, 5}, 6), (std::vector<PageRange>{{0, 6}, {6, 6}}));
  // Adding the two separator bytes to UINT64_MAX would wrap round to 1; the expected second range
  // shows that the offset has to stay at the maximum instead.
  EXPECT_EQ(pdf_page_ranges(std::vector<uint64_t>{UINT64_MAX, 3}, UINT64_MAX),
            (std::vector<PageRange>{{0, UINT64_MAX}, {UINT64_MAX, UINT64_MAX}}));
  EXPECT_TRUE(pdf_page_ranges({}, 10).empty());
}

TEST(PreviewMarkdown, CharacterPositionsBecomeByteOffsets) {
  const std::string text = "aé中b";  // bytes 0, 1, 3, 6, end 7
  // Characters 1 to 3 are the two-byte é and the three-byte 中, hence bytes 1 to 6. The last range
  // goes back to 0, so the input need not be ascending.
  EXPECT_EQ(char_ranges_to_bytes(text, Ranges{{1, 3}, {3, 4}, {0, 0}}), (Ranges{{1, 6}, {6, 7}, {0, 0}}));
}

TEST(PreviewMarkdown, AHitAcrossABoldBoundaryHasOneSegmentInEachSpan) {
  const auto blocks = markdown_blocks("say hel**lo world** now\n");
  // The spans are "say hel" (0 to 7), "lo world" (7 to 15) and " now" (15 to 19). Hit 0 at 4 to 9
  // therefore gives 4 to 7 in the first and 0 to 2 in the second, both numbered 0, since segment
  // offsets restart with each span.
  ASSERT_EQ(blocks.size(), 1u);
  // "say hello world now": the hit "hello" crosses into the bold span.
  const auto segments = block_highlight_segments(blocks[0], std::vector<NumberedRange>{{4, 9, 0}, {16, 19, 1}});
  ASSERT_EQ(segments.size(), 3u);
  using H = HighlightSegment;
  EXPECT_EQ(segments[0], (std::vector<H>{{0, 4, std::nullopt}, {4, 7, 0}}));
  EXPECT_EQ(segments[1], (std::vector<H>{{0, 2, 0}, {2, 8, std::nullopt}}));
  EXPECT_EQ(segments[2], (std::vector<H>{{0, 1, std::nullopt}, {1, 4, 1}}));
}

// Without the Text view's hits the preview finds its own, in every block
// and table cell, numbered in the order of the document.
TEST(PreviewMarkdown, SegmentsCoverEverySpanExactly) {
  MarkdownPreview preview = build_markdown_preview(
      "# Alpha *alpha*\n\nno match\n\n| alpha |\n|---|\n| alpha |\n\n```\nalpha\n```\n", finder_of("alpha"));
  ASSERT_EQ(preview.blocks.size(), 4u);
  // finder_of is case-sensitive, so the heading's "Alpha" does not count and its only hit is the
  // emphasised word. The table's two cells take 1 and 2, which leaves 3 for the code block.
  EXPECT_EQ(preview.block_hits, (std::vector<std::vector<uint64_t>>{{0}, {}, {1, 2}, {3}}));
  using H = HighlightSegment;
  EXPECT_EQ(preview.cell_segments[2], (std::vector<std::vector<H>>{{{0, 5, 1}}, {{0, 5, 2}}}));
  EXPECT_TRUE(preview.cell_segments[0].empty());
  for (size_t b = 0; b < preview.blocks.size(); ++b) {
    const auto& spans = preview.blocks[b].spans;
    ASSERT_EQ(preview.block_segments[b].size(), spans.size());
    for (size_t s = 0; s < spans.size(); ++s) {
      // Each segment must start where the one before ended and be non-empty, and the last must end
      // at the text's size; together this rules out gaps and overlaps.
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
  EXPECT_EQ(preview.block_hits, (std::vector<std::vector<uint64_t>>{{}}));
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
  // The length is passed because the literal contains zero bytes, at the first of which a plain
  // conversion to std::string would stop. The mark selects little-endian UTF-16, where 2D 4E is
  // U+4E2D.
  EXPECT_EQ(decode_markdown_bytes(std::string("\xFF\xFE#\0 \0\x2D\x4E", 8)), "# 中");
  EXPECT_EQ(decode_markdown_bytes("x"), "x");
}

}  // namespace
}  // namespace nimbat::docview

namespace nimbat::docview {
namespace {

namespace fs = std::filesystem;

class PreviewWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's directory,
    // which TearDown deletes whole.
    dir_ = fs::temp_directory_path() / ("preview_worker_test_" + std::to_string(getpid()));
    fs::create_directories(dir_);
    // The language is global to the process and the failure tests compare message wording, so it
    // is fixed here and set back to 0 in TearDown.
    UI_LANGUAGE = 1;
    // The process's PDF library is the stand-in (set before anything loads it).
    pdf::set_pdfium_dir(NIMBAT_FAKE_PDFIUM_PAGES_DIR);
  }
  void TearDown() override {
    fs::remove_all(dir_);
    UI_LANGUAGE = 0;
  }
  fs::path write(const std::string& name, const std::string& content) {
    const fs::path path = dir_ / name;
    // The temporary stream is destroyed at the end of this statement, so the file is flushed and
    // closed before the worker opens it. Binary mode keeps byte-order marks and line ends as
    // given.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  // Runs the worker body on this thread and takes its one reply.
  std::optional<PreviewReply> run(const fs::path& path, PreviewKind kind, std::string query = "alpha",
                                  uint64_t text_len = 0, std::string detail_text = {}, std::vector<HitSpan> hits = {}) {
    auto [tx, rx] = quillon::unbounded_channel<PreviewReply>();
    int repaints = 0;
    // The request gets a copy of the sender. Capturing the counter by reference is sound because
    // load_preview runs here and returns before the counter goes out of scope.
    load_preview(PreviewRequest{tx, path.string(), std::move(query), [&] { ++repaints; }, text_len, kind,
                                std::move(detail_text), std::move(hits)});
    EXPECT_EQ(repaints, 1);
    // The request's copy is gone by now; dropping this one too leaves no sender, so the second
    // recv below reports the end of the channel instead of waiting for another reply.
    tx.reset();
    auto reply = rx.recv();
    EXPECT_FALSE(rx.recv());
    return reply;
  }
  fs::path dir_;
};

TEST_F(PreviewWorkerTest, MarkdownFilesBecomeBlocksWithTheirHits) {
  const auto path = write("doc.md", "\xEF\xBB\xBF# Alpha notes\n\nbeta ALPHA **al**pha\n");
  const auto reply = run(path, PreviewKind::kMarkdown, "alpha");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->path, path.string());
  ASSERT_TRUE(reply->preview && reply->preview->markdown);
  const MarkdownPreview& md = *reply->preview->markdown;
  ASSERT_EQ(md.blocks.size(), 2u);
  EXPECT_EQ(md.blocks[0].text, "Alpha notes");  // no byte-order mark left
  // Hit 0 is "Alpha" in the heading, 1 is "ALPHA" and 2 is "alpha" split by the bold marks, so
  // matching ignores both case and span boundaries.
  EXPECT_EQ(md.block_hits, (std::vector<std::vector<uint64_t>>{{0}, {1, 2}}));  // "beta" is no keyword
  // The last hit crosses from the bold span into the plain one.
  EXPECT_EQ(md.block_segments[1][1], (std::vector<HighlightSegment>{{0, 2, 2}}));
  EXPECT_EQ(md.block_segments[1][2], (std::vector<HighlightSegment>{{0, 3, 2}}));
  EXPECT_TRUE(reply->preview->pdf.page_ranges.empty());
  EXPECT_FALSE(md.shown_as_text);
}

// Given the Text view, the worker marks its hits, also past a byte-order
// mark (which the Text view's text keeps out and the source has); a Text
// view of another text leaves the preview to find hits of its own.
TEST_F(PreviewWorkerTest, MarkdownFilesMarkTheTextViewsHits) {
  const std::string source = "\xEF\xBB\xBF```\nalpha code\n```\n\n| k | v |\n|---|---|\n| x | an alpha |\n";
  const auto path = write("doc.md", source);
  auto text = zhextractor::markdown_text_with_pieces(source);
  ASSERT_TRUE(text.ok());
  const extractor::DetailContent view = extractor::detail_of_text(text->text, "alpha", "doc.md");
  ASSERT_EQ(view.hits.size(), 1u);  // in the table's text; the code is not shown
  auto reply = run(path, PreviewKind::kMarkdown, "alpha", view.text_len, view.text, view.hits);
  ASSERT_TRUE(reply && reply->preview && reply->preview->markdown);
  const MarkdownPreview& md = *reply->preview->markdown;
  ASSERT_EQ(md.blocks.size(), 2u);
  // The code block contains "alpha" too but stays unmarked, because the Text view has no hit
  // there. A search by the preview itself would give {0} and {1}, as in the second run below.
  EXPECT_EQ(md.block_hits, (std::vector<std::vector<uint64_t>>{{}, {0}}));
  // Cells count from the header: k, v, x, then "an alpha" at index 3, where the word covers bytes
  // 3 to 8.
  EXPECT_EQ(md.cell_segments[1][3], (std::vector<HighlightSegment>{{0, 3, std::nullopt}, {3, 8, 0}}));

  // "other text" cannot come from this source, so the hit passed with it is ignored and both
  // occurrences in the file are found afresh.
  reply = run(path, PreviewKind::kMarkdown, "alpha", 5, "other text", {{0, 5, 0}});
  ASSERT_TRUE(reply && reply->preview && reply->preview->markdown);
  EXPECT_EQ(reply->preview->markdown->block_hits, (std::vector<std::vector<uint64_t>>{{0}, {1}}));
}

TEST_F(PreviewWorkerTest, LargeMarkdownFilesAreShownAsText) {
  // One byte over the limit, the smallest size that is no longer parsed.
  const auto path = write("big.md", std::string(kMaxMarkdownPreviewBytes + 1, '#'));
  const auto reply = run(path, PreviewKind::kMarkdown);
  ASSERT_TRUE(reply && reply->preview && reply->preview->markdown);
  EXPECT_TRUE(reply->preview->markdown->shown_as_text);
  EXPECT_TRUE(reply->preview->markdown->blocks.empty());
}

TEST_F(PreviewWorkerTest, FailuresAndOtherFilesGiveMessages) {
  auto reply = run(dir_ / "missing.md", PreviewKind::kMarkdown);
  ASSERT_TRUE(reply && reply->message);
  EXPECT_FALSE(reply->preview);
  EXPECT_EQ(reply->path, (dir_ / "missing.md").string());
  // Searching backwards from position 0 can match only at the start, so this compares the prefix
  // and leaves the reason after it open.
  EXPECT_EQ(reply->message->rfind("Failed to read the Markdown source: ", 0), 0u) << *reply->message;
  reply = run(write("plain.txt", "x"), PreviewKind::kOther);
  ASSERT_TRUE(reply && reply->message);
  EXPECT_EQ(*reply->message, "Rendering preview is not supported for this format");
  reply = run(write("not.pdf", "plain"), PreviewKind::kPdf);
  ASSERT_TRUE(reply && reply->message);
  EXPECT_EQ(reply->message->rfind("Failed to extract PDF page info: ", 0), 0u) << *reply->message;
}

TEST_F(PreviewWorkerTest, PdfFilesGetTheirPageRanges) {
  // The first page's text is the ten digits and the second has none; with two separator bytes
  // after each page that makes the text length of 14 passed below.
  const auto path = write("pages.pdf", "%PDF-fake\npage 0 0 0 612 792 0123456789\npage 0 0 0 612 792\n");
  const auto reply = run(path, PreviewKind::kPdf, "x", 14);
  ASSERT_TRUE(reply && reply->preview) << reply->message.value_or("");
  EXPECT_EQ(reply->preview->pdf.page_ranges, (std::vector<PageRange>{{0, 10}, {12, 12}}));
  EXPECT_EQ(reply->preview->pdf.page_count, 2u);
  EXPECT_FALSE(reply->preview->markdown);
}

TEST_F(PreviewWorkerTest, AReplacedDetailsWorkerStopsWithoutAReply) {
  const auto path = write("doc.md", "# T\n");
  auto [tx, rx] = quillon::unbounded_channel<PreviewReply>();
  // Assigning an empty receiver drops the real one, as replacing a detail does. The file itself is
  // readable, so the missing reply can only come from the dropped receiver.
  rx = quillon::Receiver<PreviewReply>();
  EXPECT_FALSE(make_preview_reply(PreviewRequest{tx, path.string(), "t", {}, 0, PreviewKind::kMarkdown, {}, {}}));
}

}  // namespace
}  // namespace nimbat::docview
