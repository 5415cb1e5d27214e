// What the preview worker prepares for the Preview view of the detail pane:
// the page ranges of a PDF inside the detail text, or the Markdown blocks of
// a Markdown file with their keyword hits cut into highlight segments.
//
// Plain values; made on the worker's thread, then owned by the detail on the
// UI thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "src/docview/markdown_model.h"

namespace nimbat::docview {

// One page's bytes [first, second) in the detail text.
using PageRange = std::pair<uint64_t, uint64_t>;

struct PdfPreview {
  std::vector<PageRange> page_ranges;
  uint64_t page_count = 0;
};

// A piece of one span's text (or table cell's): plain, or part of the hit
// numbered `hit`. Hits are numbered as the detail's hits (the Text view's),
// from 0 in text order, so that hit n of the toolbar is hit n here too.
struct HighlightSegment {
  uint64_t start = 0;  // byte offsets into the span's text, start < end
  uint64_t end = 0;
  std::optional<uint64_t> hit;
  bool operator==(const HighlightSegment&) const = default;
};

struct MarkdownPreview {
  std::vector<MarkdownBlock> blocks;
  // Per block: the numbers of the hits marked in it, ascending.
  std::vector<std::vector<uint64_t>> block_hits;
  // Per block, per span: the segments covering the span's text in order.
  std::vector<std::vector<std::vector<HighlightSegment>>> block_segments;
  // Per block: for a table, per cell (the header's cells, then each row's)
  // the segments covering the cell's text; nothing for other blocks.
  std::vector<std::vector<std::vector<HighlightSegment>>> cell_segments;
  // The block list reached its cap.
  bool too_long = false;
  // The file is too large to be parsed: the Preview view shows the detail
  // text instead, with a note, and `blocks` is empty.
  bool shown_as_text = false;
};

struct PreviewData {
  PdfPreview pdf;
  std::optional<MarkdownPreview> markdown;
};

// The preview slot of a detail.
namespace preview_state {
struct NotRequested {};
struct Loading {};
struct Message {
  std::string text;
};
struct Ready {
  PreviewData data;
};
}  // namespace preview_state
using PreviewState =
    std::variant<preview_state::NotRequested, preview_state::Loading, preview_state::Message, preview_state::Ready>;

}  // namespace nimbat::docview
