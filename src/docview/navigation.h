// Hit navigation and copying in the detail pane, as pure rules over a
// loaded detail: stepping through the hits, the page of a hit in a PDF, the
// paragraph and the Markdown block of the current hit, and the passage the
// copy button takes in each view.
//
// Pure functions; any thread (the UI thread uses them).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/docview/detail_view.h"

namespace nimbat::docview {

// Copying from the Text view takes no more than this many bytes around the
// current line (the line itself is always taken), nor more lines above or
// below it.
inline constexpr uint64_t kCopyPassageBytes = 8000;
inline constexpr uint64_t kCopyLinesAbove = 60;
inline constexpr uint64_t kCopyLinesBelow = 59;

// min(current, n - 1) when there are n > 0 hits.
std::optional<uint64_t> clamped_hit(uint64_t current, uint64_t n);

// The hit after a step of +1 or -1 from the (clamped) current one, wrapping
// around; nothing when there are no hits.
std::optional<uint64_t> stepped_hit(uint64_t current, uint64_t n, int step);

// The page whose range starts last at or before `offset` (ranges ascending);
// 0 when none does.
uint64_t page_of_offset(std::span<const PageRange> ranges, uint64_t offset);

// The hits whose byte start lies in [start, max(end, start + 1)).
uint64_t hits_on_page(std::span<const HitSpan> hits, PageRange range);

// The first paragraph with a non-empty range holding the byte start of hit
// `current`; nothing when current >= the number of hits or none holds it.
std::optional<size_t> paragraph_of_hit(std::span<const MatchParagraph> paragraphs, std::span<const HitSpan> hits,
                                       uint64_t current);

// The Markdown block marking the detail's hit number min(current, n - 1),
// and that number (`block_hits`: per block, the numbers of the hits marked
// in it, ascending; numbers grow from block to block). Past the blocks'
// hits (a preview cut short): the last block with hits, at its last hit.
// Nothing without hits, or when no block shows that hit.
std::optional<std::pair<size_t, uint64_t>> current_block_hit(std::span<const std::vector<uint64_t>> block_hits,
                                                            uint64_t current, uint64_t n_hits);

// The bytes [start, end) of line `line`, the end kept within text_len and
// the text.
std::pair<uint64_t, uint64_t> line_span(std::string_view text, std::span<const uint64_t> line_starts,
                                        uint64_t text_len, uint64_t line);

// The passages the toolbar's copy button takes; empty when there is nothing
// to copy.
// Snippets: the paragraph holding the current hit, else the first one.
std::string snippets_copy_passage(const DetailView& view, uint64_t current);
// Text: the lines around the current hit's line up to blank lines and the
// limits above, trimmed.
std::string text_copy_passage(const DetailView& view, uint64_t current);
// Preview: the copy text of the Markdown block holding the current hit.
std::string preview_copy_passage(const DetailView& view, uint64_t current);

}  // namespace nimbat::docview
