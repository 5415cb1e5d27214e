#include "src/docview/text_view.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace nimbat::docview {
namespace {

// The count the file header shows, over the line starts the detail really
// has: a final line feed ends a line and starts none.
TEST(TextView, LineCountIgnoresThePositionAfterAFinalLineFeed) {
  const struct {
    std::string text;
    std::vector<uint64_t> line_starts;
    uint64_t lines;
  } cases[] = {
      {"", {0}, 0},         {"a", {0}, 1},           {"a\n", {0, 2}, 1},
      {"a\nb", {0, 2}, 2}, {"a\nb\n", {0, 2, 4}, 2}, {"\n", {0, 1}, 1},
      {"a\r\n", {0, 3}, 1}, {"\n\n", {0, 1, 2}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    const extractor::DetailContent detail = extractor::detail_of_text(c.text, "", "doc.txt");
    // The line starts stay as navigation uses them.
    EXPECT_EQ(detail.line_starts, c.line_starts);
    EXPECT_EQ(line_count(detail.line_starts, detail.text_len), c.lines);
  }
}

TEST(TextView, GutterGrowsWithTheLineCountsDigits) {
  EXPECT_EQ(gutter_digits(0), 2);
  EXPECT_EQ(gutter_digits(9), 2);
  EXPECT_EQ(gutter_digits(99), 2);
  EXPECT_EQ(gutter_digits(100), 3);
  EXPECT_EQ(gutter_digits(1234567), 7);
  EXPECT_DOUBLE_EQ(gutter_width(100, 7.5), 3 * 7.5 + 18);
}

TEST(TextView, ContentWidthIsBoundedByEightThousandCharacters) {
  EXPECT_DOUBLE_EQ(content_width(900, 10, 7, 32), 900);
  EXPECT_DOUBLE_EQ(content_width(900, 20000, 7, 32), 8000 * 7 + 32 + 32);
}

TEST(TextView, VisibleRowsClampAtTheEnd) {
  // Rows every 20 points, 100 lines, a 200-point view at the top.
  auto rows = visible_rows(0, 200, 20, 100);
  EXPECT_EQ(rows.first, 0u);
  EXPECT_EQ(rows.end, 11u);
  rows = visible_rows(1010, 1210, 20, 100);
  EXPECT_EQ(rows.first, 50u);
  EXPECT_EQ(rows.end, 62u);
  // Past the end: the last rows, as many as would be in sight.
  rows = visible_rows(1900, 2100, 20, 100);
  EXPECT_EQ(rows.end, 100u);
  EXPECT_EQ(rows.first, 100u - 11u);
  rows = visible_rows(0, 2000, 20, 5);
  EXPECT_EQ(rows.first, 0u);
  EXPECT_EQ(rows.end, 5u);
  EXPECT_EQ(visible_rows(0, 100, 20, 0).end, 0u);
}

TEST(TextView, RowsOfVeryLongTextsKeepTheirPlaces) {
  // 10 million lines of 19 points: single precision could not address the
  // rows near the end one by one.
  const uint64_t lines = 10'000'000;
  const double pitch = 19;
  const double top = (lines - 30) * pitch;
  const auto rows = visible_rows(top, top + 500, pitch, lines);
  EXPECT_EQ(rows.first, lines - 30);
  const double offset = hit_scroll_offset(lines - 7, pitch, 1000);
  EXPECT_DOUBLE_EQ(offset, (lines - 7) * pitch - 350);
  EXPECT_NE(static_cast<float>(offset), offset);  // a float would be off
  EXPECT_EQ(hit_scroll_offset(2, 19, 1000), 0);
}

TEST(TextView, ShownLinesDropLineBreaks) {
  const std::string text = "one\r\ntwo\nthree";
  const std::vector<uint64_t> starts{0, 5, 9};
  EXPECT_EQ(shown_line(text, starts, text.size(), 0), (std::pair<uint64_t, uint64_t>(0, 3)));
  EXPECT_EQ(shown_line(text, starts, text.size(), 1), (std::pair<uint64_t, uint64_t>(5, 8)));
  EXPECT_EQ(shown_line(text, starts, text.size(), 2), (std::pair<uint64_t, uint64_t>(9, 14)));
  // The position after a final line break is empty.
  const std::string ended = "a\n";
  EXPECT_EQ(shown_line(ended, std::vector<uint64_t>{0, 2}, 2, 1), (std::pair<uint64_t, uint64_t>(2, 2)));
  // Line starts beyond a shorter text are kept within it.
  EXPECT_EQ(shown_line(ended, std::vector<uint64_t>{0, 9}, 20, 1), (std::pair<uint64_t, uint64_t>(2, 2)));
}

TEST(TextView, LineSectionsMarkHitsAndTheCurrentOne) {
  const std::vector<HitSpan> hits{{0, 2, 0}, {12, 15, 1}, {18, 20, 1}, {30, 40, 2}};
  // Line 1 spans bytes [10, 25): the hits at 2..5 and 8..10 of the line.
  using S = LineSection;
  EXPECT_EQ(line_sections(hits, 1, 10, 15, 2),
            (std::vector<S>{{0, 2, SectionKind::kPlain},
                            {2, 5, SectionKind::kHit},
                            {5, 8, SectionKind::kPlain},
                            {8, 10, SectionKind::kCurrentHit},
                            {10, 15, SectionKind::kPlain}}));
  // A hit running past the shown line is clipped to it.
  EXPECT_EQ(line_sections(hits, 2, 28, 5, std::nullopt),
            (std::vector<S>{{0, 2, SectionKind::kPlain}, {2, 5, SectionKind::kHit}}));
  EXPECT_EQ(line_sections(hits, 3, 50, 4, 0), (std::vector<S>{{0, 4, SectionKind::kPlain}}));
  EXPECT_TRUE(line_sections(hits, 3, 50, 0, 0).empty());
  EXPECT_EQ(hits_of_line(hits, 1).size(), 2u);
  EXPECT_EQ(hits_of_line(hits, 7).size(), 0u);
}

}  // namespace
}  // namespace nimbat::docview
