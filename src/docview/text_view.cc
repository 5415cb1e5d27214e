/*
 * Turns line starts and hits into the numbers a text pane is laid out and painted by. visible_rows
 * picks the rows, shown_line gives a row's byte range, and the start and length of that range are
 * what line_sections cuts up, finding its hits through hits_of_line. Nothing is kept between
 * calls, but the binary searches need line starts in ascending order and hits sorted by line.
 */
#include "src/docview/text_view.h"

#include <algorithm>
#include <cmath>

#include "src/docview/navigation.h"

namespace nimbat::docview {

uint64_t line_count(std::span<const uint64_t> line_starts, uint64_t text_len) {
  // The index of the first start not below `text_len` is the number of starts below it: {0, 2, 4}
  // with length 4 gives 2.
  return static_cast<uint64_t>(std::lower_bound(line_starts.begin(), line_starts.end(), text_len) -
                               line_starts.begin());
}

int gutter_digits(uint64_t n) {
  int digits = 1;
  while (n >= 10) {
    n /= 10;
    ++digits;
  }
  return std::max(digits, 2);
}

double gutter_width(uint64_t line_count, double char_width) { return gutter_digits(line_count) * char_width + 18; }

double content_width(double available, uint64_t longest_line, double char_width, double gutter) {
  return std::max(available, static_cast<double>(std::min(longest_line, kMaxContentChars)) * char_width + gutter + 32);
}

RowRange visible_rows(double top, double bottom, double pitch, uint64_t line_count) {
  if (line_count == 0 || !(pitch > 0)) return {};
  double first = std::floor(std::max(top, 0.0) / pitch);
  // Points 0 to 200 at pitch 20 give 10 + 1 = 11. The outer max keeps `end` from falling below
  // `first`.
  double end = std::max(std::ceil(std::max(bottom, 0.0) / pitch) + 1, first);
  const double n = static_cast<double>(line_count);
  // Slides the window back without shrinking it: at pitch 20 with 100 lines, points 1900 to 2100
  // give rows 95 to 106, which become 89 to 100.
  if (end > n) {
    const double rows = end - first;
    end = n;
    first = std::max(n - rows, 0.0);
  }
  return RowRange{static_cast<uint64_t>(first), static_cast<uint64_t>(end)};
}

double hit_scroll_offset(uint64_t line, double row_pitch, double view_height) {
  return std::max(static_cast<double>(line) * row_pitch - 0.35 * view_height, 0.0);
}

std::pair<uint64_t, uint64_t> shown_line(std::string_view text, std::span<const uint64_t> line_starts,
                                         uint64_t text_len, uint64_t line) {
  auto [start, end] = line_span(text, line_starts, text_len, line);
  while (end > start && (text[end - 1] == '\n' || text[end - 1] == '\r')) --end;
  return {start, end};
}

std::span<const HitSpan> hits_of_line(std::span<const HitSpan> hits, uint64_t line) {
  const auto first =
      std::lower_bound(hits.begin(), hits.end(), line, [](const HitSpan& hit, uint64_t l) { return hit.line < l; });
  auto last = first;
  while (last != hits.end() && last->line == line) ++last;
  return hits.subspan(static_cast<size_t>(first - hits.begin()), static_cast<size_t>(last - first));
}

std::vector<LineSection> line_sections(std::span<const HitSpan> all_hits, uint64_t line, uint64_t line_start,
                                       uint64_t line_length, std::optional<uint64_t> current) {
  std::vector<LineSection> sections;
  const std::span<const HitSpan> hits = hits_of_line(all_hits, line);
  // `hits` is a view into `all_hits`, so the pointer difference is an index comparable with
  // `current`.
  const auto first_index = static_cast<uint64_t>(hits.data() - all_hits.data());
  uint64_t cursor = 0;
  for (size_t i = 0; i < hits.size(); ++i) {
    const HitSpan& hit = hits[i];
    // The comparison keeps the unsigned subtraction from wrapping when a hit begins before the
    // line.
    const uint64_t hs = std::min(hit.byte_start > line_start ? hit.byte_start - line_start : 0, line_length);
    const uint64_t he = std::min(hit.byte_end > line_start ? hit.byte_end - line_start : 0, line_length);
    if (cursor < hs) sections.push_back({cursor, hs, SectionKind::kPlain});
    const bool is_current = current && *current == first_index + i;
    if (hs < he) sections.push_back({hs, he, is_current ? SectionKind::kCurrentHit : SectionKind::kHit});
    cursor = std::max(cursor, he);
  }
  if (cursor < line_length) sections.push_back({cursor, line_length, SectionKind::kPlain});
  return sections;
}

}  // namespace nimbat::docview
