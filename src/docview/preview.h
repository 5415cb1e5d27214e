// The preview worker: prepares, on a thread of its own, what the Preview
// view needs for the detail shown: the Markdown blocks of a Markdown file
// with their keyword hits cut into highlight segments, or the page ranges
// of a PDF inside the detail text.
//
// The hits a Markdown preview marks are the Text view's, where the preview
// shows their bytes and under their numbers, so that hit n of the toolbar
// is marked in the same place in both views. Only when the Text view's
// text is not the file's (the file changed since it was indexed, or needed
// decoding) does the preview search the query's keywords itself.
//
// One worker per loaded detail; it answers exactly once over its channel,
// then asks for a repaint. A worker whose detail was replaced (its receiver
// dropped) stops at the next step instead of finishing work nobody takes.
// Markdown files above kMaxMarkdownPreviewBytes are not parsed: their
// preview is the detail text itself, with a note (a file that large would
// cost seconds and hundreds of megabytes to parse and lay out, for a
// preview already cut at 2,000 blocks).
//
// Includes channels and the Markdown model. `load_preview` runs on its own
// thread; the rest are pure functions.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/common/channel.h"
#include "src/docview/detail_view.h"
#include "src/docview/markdown_marks.h"
#include "src/docview/markdown_model.h"
#include "src/docview/preview_data.h"

namespace nimbat::docview {

inline constexpr uint64_t kMaxMarkdownPreviewBytes = 4 * 1024 * 1024;

struct PreviewReply {
  std::string path;
  std::optional<PreviewData> preview;
  std::optional<std::string> message;
};

struct PreviewRequest {
  quillon::Sender<PreviewReply> reply;
  std::string path;
  // The query of the search whose hit is shown.
  std::string query;
  std::function<void()> repaint;
  // Byte length of the detail text.
  uint64_t text_len = 0;
  PreviewKind kind = PreviewKind::kOther;
  // For a Markdown file: the detail text and its hits, which the preview
  // marks where the Text view has them (see markdown_marks.h).
  std::string detail_text;
  std::vector<HitSpan> hits;
};

// The thread body.
void load_preview(PreviewRequest request);

// The reply for `request`, made on the calling thread; nothing when the
// request's receiver went away before it was done.
std::optional<PreviewReply> make_preview_reply(const PreviewRequest& request);

// File bytes to text: a byte-order mark, else the detected encoding; bytes
// that do not decode are read as UTF-8 with replacement characters.
std::string decode_markdown_bytes(std::string_view bytes);

// The page ranges of the detail text of a PDF whose page texts have these
// byte lengths: each page followed by two separator bytes, every offset
// kept within text_len.
std::vector<PageRange> pdf_page_ranges(std::span<const uint64_t> page_lengths, uint64_t text_len);

// Character positions [start, end) of `text` as byte offsets.
std::vector<std::pair<uint64_t, uint64_t>> char_ranges_to_bytes(std::string_view text,
                                                                std::span<const std::pair<uint64_t, uint64_t>> ranges);

// The segments of each span of `block` for the hits `hits` on its text
// (ascending, not overlapping).
std::vector<std::vector<HighlightSegment>> block_highlight_segments(const MarkdownBlock& block,
                                                                    std::span<const NumberedRange> hits);
// The segments of a table cell's text for its hits.
std::vector<HighlightSegment> text_highlight_segments(std::string_view text, std::span<const NumberedRange> hits);

// The Markdown preview of `text` with the Text view's hits marked where
// their bytes are shown: `hits` gives where each stands in `text` (see
// text_view_hits_in_source).
MarkdownPreview build_markdown_preview(std::string_view text, std::span<const SourceHit> hits);

// The Markdown preview of `text` with hits of its own, for when the Text
// view's text is not this file's: `find_hits` gives the merged hit ranges
// (character positions) of the keywords in one block's or cell's text, and
// the hits are numbered in the order of the document.
using BlockHitFinder = std::function<std::vector<std::pair<uint64_t, uint64_t>>(std::string_view)>;
MarkdownPreview build_markdown_preview(std::string_view text, const BlockHitFinder& find_hits);

}  // namespace nimbat::docview
