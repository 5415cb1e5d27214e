// The preview worker: prepares, on a thread of its own, what the Preview
// view needs for the detail shown: the Markdown blocks of a Markdown file
// with their keyword hits cut into highlight segments, or the page ranges
// of a PDF inside the detail text.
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

// The segments of each span of `block` for its hits (byte ranges into the
// block's text, in order, numbered from 0).
std::vector<std::vector<HighlightSegment>> block_highlight_segments(
    const MarkdownBlock& block, std::span<const std::pair<uint64_t, uint64_t>> hits);

// The Markdown preview of `text`: blocks, per-block hit counts and segments
// for the keywords; `find_hits` gives the merged hit ranges (character
// positions) of the keywords in one block's text.
using BlockHitFinder = std::function<std::vector<std::pair<uint64_t, uint64_t>>(std::string_view)>;
MarkdownPreview build_markdown_preview(std::string_view text, const BlockHitFinder& find_hits);

}  // namespace nimbat::docview
