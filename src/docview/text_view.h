// The layout rules of the full-text view: gutter and content widths, which
// rows are in sight, where a jump to a hit scrolls, and how one line is cut
// into plain and hit sections.
//
// Offsets along the text are kept in double precision: a 50 MB text of short
// lines is millions of rows, whose positions single precision cannot tell
// apart (above 16,777,216 points it steps by 2 or more, so rows would
// jitter and the last ones could not be reached).
//
// Pure functions; any thread (the UI thread uses them).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "src/docview/detail_view.h"

namespace nimbat::docview {

// Widths of content are bounded by this many characters.
inline constexpr uint64_t kMaxContentChars = 8000;

// The lines of a text as people count them: the line starts before the
// text's end. A final line feed ends the last line and starts none, so
// "a\n" is one line and the empty text none. `line_starts` itself keeps the
// position after a final line feed: hits, rows and copying go by it.
uint64_t line_count(std::span<const uint64_t> line_starts, uint64_t text_len);

// Decimal digits of `n`, at least 2.
int gutter_digits(uint64_t n);

// G = digits × char_width + 18.
double gutter_width(uint64_t line_count, double char_width);

// max(available, min(longest_line, 8000) × char_width + gutter + 32).
double content_width(double available, uint64_t longest_line, double char_width, double gutter);

// Rows [first, end) in sight for the visible part [top, bottom) of content
// whose rows follow each other every `pitch`.
struct RowRange {
  uint64_t first = 0;
  uint64_t end = 0;
};
RowRange visible_rows(double top, double bottom, double pitch, uint64_t line_count);

// The scroll offset that puts the top of `line` at 35 % of `view_height`
// below the top of the view: max(line × row_pitch − 0.35 × view_height, 0).
double hit_scroll_offset(uint64_t line, double row_pitch, double view_height);

// The shown bytes of line `line`: its span without trailing CR and LF.
std::pair<uint64_t, uint64_t> shown_line(std::string_view text, std::span<const uint64_t> line_starts,
                                         uint64_t text_len, uint64_t line);

// The hits whose line is `line`: one run of `hits`, found by binary search.
std::span<const HitSpan> hits_of_line(std::span<const HitSpan> hits, uint64_t line);

enum class SectionKind { kPlain, kHit, kCurrentHit };
struct LineSection {
  uint64_t start = 0;  // byte offsets into the shown line
  uint64_t end = 0;
  SectionKind kind = SectionKind::kPlain;
  bool operator==(const LineSection&) const = default;
};

// The shown line [line_start, line_start + line_length) cut into sections:
// plain text between hits, each hit clipped to the line; the hit whose index
// in `all_hits` is `current` is the current hit. Empty sections are left out.
std::vector<LineSection> line_sections(std::span<const HitSpan> all_hits, uint64_t line, uint64_t line_start,
                                       uint64_t line_length, std::optional<uint64_t> current);

}  // namespace nimbat::docview
