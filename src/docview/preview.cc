/*
 * Builds the preview of a document for the detail pane, on a worker's behalf. load_preview asks
 * make_preview_reply for a reply, which goes by kind to markdown_reply or pdf_reply, then sends it
 * and asks for a repaint. Markdown is split into blocks, and hits are marked in each block and
 * table cell, either carried over from the Text view or found again by keyword. A PDF gets the
 * byte range of each page within the detail text. No reply is made once the receiver is gone,
 * while failures travel as texts inside a reply.
 */
#include "src/docview/preview.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <limits>

#include "engine/common/utf8.h"
#include "src/docview/keyword_hits.h"
#include "src/main/ui_state.h"
#include "src/zhextractor/charset.h"
#include "src/zhextractor/file_read.h"
#include "src/zhextractor/zhextractor.h"

namespace nimbat::docview {

namespace {

uint64_t saturating_add(uint64_t a, uint64_t b) {
  // Compared before adding, because an unsigned sum would wrap silently.
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

}  // namespace

std::string decode_markdown_bytes(std::string_view bytes) {
  if (bytes.empty()) return {};
  return zhextractor::decode_text(bytes);
}

// Gives one range for each page, empty pages included, so the index is the page number. Lengths
// 10, 0 and 16 with a text of 30 bytes give [0, 10), [12, 12) and [14, 30).
std::vector<PageRange> pdf_page_ranges(std::span<const uint64_t> page_lengths, uint64_t text_len) {
  std::vector<PageRange> ranges;
  ranges.reserve(page_lengths.size());
  uint64_t offset = 0;
  for (const uint64_t length : page_lengths) {
    const uint64_t end = saturating_add(offset, length);
    // A text cut short clips the ranges: pages beyond its end become empty ranges at text_len.
    ranges.emplace_back(std::min(offset, text_len), std::min(end, text_len));
    // Successive pages lie two bytes apart in the text.
    offset = saturating_add(end, 2);
  }
  return ranges;
}

// Turns character positions into byte offsets through a table with one entry a character. For "éa"
// the table is 0, 2, 3, so characters [1, 2) become bytes [2, 3).
std::vector<std::pair<uint64_t, uint64_t>> char_ranges_to_bytes(std::string_view text,
                                                                std::span<const std::pair<uint64_t, uint64_t>> ranges) {
  // Byte offset of every character, and of the end.
  std::vector<uint64_t> offsets;
  offsets.reserve(text.size() + 1);
  for (size_t at = 0; at < text.size();) {
    offsets.push_back(at);
    uint32_t cp = 0;
    const size_t n = quillon::decode_utf8(text, at, &cp);
    // A byte that does not decode counts as one character, which also keeps the loop moving.
    at += n == 0 ? 1 : n;
  }
  offsets.push_back(text.size());
  // Positions past the end map to the end of the text. The table holds at least that entry, so the
  // index is valid for an empty text too.
  auto byte_of = [&](uint64_t position) { return offsets[std::min<uint64_t>(position, offsets.size() - 1)]; };
  std::vector<std::pair<uint64_t, uint64_t>> out;
  out.reserve(ranges.size());
  for (const auto& [start, end] : ranges) out.emplace_back(byte_of(start), byte_of(end));
  return out;
}

namespace {

// The segments of the text [o, r) of a longer text (a span of a block) for
// hits on that longer text, offsets relative to o.
std::vector<HighlightSegment> segments_of(uint64_t o, uint64_t r, std::span<const NumberedRange> hits) {
  std::vector<HighlightSegment> segments;
  // Everything before this position already has its segment. Hits must come ordered by their
  // start: any part of a hit lying before it is left out, so of two overlapping hits the earlier
  // keeps the shared bytes.
  uint64_t emitted = o;
  for (const NumberedRange& hit : hits) {
    if (hit.end <= o || hit.begin >= r) continue;
    // Plain text between hits becomes a segment without a number. For the span [10, 20) with hits
    // 0 at [8, 12) and 1 at [15, 25), the segments are [0, 2) for hit 0, [2, 5) plain and [5, 10)
    // for hit 1.
    if (emitted < hit.begin) segments.push_back({emitted - o, hit.begin - o, std::nullopt});
    const uint64_t from = std::max({hit.begin, o, emitted});
    const uint64_t to = std::min(hit.end, r);
    if (from < to) segments.push_back({from - o, to - o, hit.number});
    emitted = std::max(emitted, to);
  }
  if (emitted < r) segments.push_back({emitted - o, r - o, std::nullopt});
  return segments;
}

// Finds the hits of one text of the preview (a block's or a cell's), given
// the pieces it is made of.
using TextHits = std::function<std::vector<NumberedRange>(std::string_view text, std::span<const TextOrigin> origins)>;

// Calls hits_of for a block's text and then for its cells, header first and row by row, block
// after block. The keyword variant of build_markdown_preview numbers its hits by this order.
MarkdownPreview markdown_preview(std::string_view text, const TextHits& hits_of) {
  MarkdownPreview preview;
  preview.blocks = markdown_blocks(text);
  const size_t count = preview.blocks.size();
  // block_hits, block_segments and cell_segments run parallel to the blocks; a block that is no
  // table keeps an empty cell list.
  preview.block_hits.resize(count);
  preview.block_segments.reserve(count);
  preview.cell_segments.resize(count);
  for (size_t b = 0; b < count; ++b) {
    const MarkdownBlock& block = preview.blocks[b];
    std::vector<uint64_t>& numbers = preview.block_hits[b];
    const std::vector<NumberedRange> ranges = hits_of(block.text, block.origins);
    for (const NumberedRange& r : ranges) numbers.push_back(r.number);
    preview.block_segments.push_back(block_highlight_segments(block, ranges));
    if (const auto* table = std::get_if<block::Table>(&block.kind)) {
      // Counts cells across the header and all rows, the flat order in which cell_origins is read;
      // a cell without an entry there gets an empty list.
      size_t cell = 0;
      auto add_row = [&](const std::vector<std::string>& row) {
        for (const std::string& cell_text : row) {
          static const std::vector<TextOrigin> kNone;
          const auto& origins = cell < block.cell_origins.size() ? block.cell_origins[cell] : kNone;
          const std::vector<NumberedRange> cell_ranges = hits_of(cell_text, origins);
          for (const NumberedRange& r : cell_ranges) numbers.push_back(r.number);
          preview.cell_segments[b].push_back(text_highlight_segments(cell_text, cell_ranges));
          ++cell;
        }
      };
      add_row(table->header);
      for (const auto& row : table->rows) add_row(row);
    }
    // Sorted first because unique drops just neighbouring duplicates; the same hit can be marked
    // in several texts of one block.
    std::sort(numbers.begin(), numbers.end());
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
  }
  preview.too_long = count >= kMaxMarkdownBlocks;
  return preview;
}

}  // namespace

// The spans laid end to end are taken as the block's text, so each starts where the one before
// ended. A hit across a border is split: with spans "ab" and "cd", hit [1, 3) marks "b" and "c"
// under the same number.
std::vector<std::vector<HighlightSegment>> block_highlight_segments(const MarkdownBlock& block,
                                                                    std::span<const NumberedRange> hits) {
  std::vector<std::vector<HighlightSegment>> out;
  out.reserve(block.spans.size());
  uint64_t span_start = 0;
  for (const MarkdownSpan& span : block.spans) {
    const uint64_t r = span_start + span.text.size();
    out.push_back(segments_of(span_start, r, hits));
    span_start = r;
  }
  return out;
}

std::vector<HighlightSegment> text_highlight_segments(std::string_view text, std::span<const NumberedRange> hits) {
  return segments_of(0, text.size(), hits);
}

MarkdownPreview build_markdown_preview(std::string_view text, std::span<const SourceHit> hits) {
  // Built once and shared by all pieces; the callback borrows it only during this call.
  const MarkdownSource source(text);
  return markdown_preview(text, [&](std::string_view piece_text, std::span<const TextOrigin> origins) {
    return hits_in_text(piece_text, origins, source, hits);
  });
}

MarkdownPreview build_markdown_preview(std::string_view text, const BlockHitFinder& find_hits) {
  // Runs on across blocks and cells, so a number is the hit's place in the preview: two hits in
  // the first block take 0 and 1, and the next block goes on with 2.
  uint64_t next = 0;
  return markdown_preview(text, [&](std::string_view piece_text, std::span<const TextOrigin>) {
    const auto found = find_hits(piece_text);
    std::vector<NumberedRange> out;
    out.reserve(found.size());
    // The finder returns character positions, while segments are cut by bytes.
    for (const auto& [begin, end] : char_ranges_to_bytes(piece_text, found)) out.push_back({begin, end, next++});
    return out;
  });
}

}  // namespace nimbat::docview

namespace nimbat::docview {

namespace {

// The worker's messages, Chinese and English, in the UI language of the
// moment they are made.
struct Message {
  std::string_view zh, en;
  std::string_view get() const { return ui_is_english() ? en : zh; }
};
constexpr Message kMarkdownReadFailed{"读取 Markdown 源文件失败: {}", "Failed to read the Markdown source: {}"};
constexpr Message kPdfPagesFailed{"提取 PDF 分页信息失败: {}", "Failed to extract PDF page info: {}"};
constexpr Message kNoRenderPreview{"该格式暂不支持渲染预览", "Rendering preview is not supported for this format"};

// The pattern depends on the UI language, so it is not checked at compile time; both texts of the
// pair need a matching `{}`.
std::string message(const Message& pair, std::string_view detail) {
  return fmt::format(fmt::runtime(pair.get()), detail);
}

std::optional<PreviewReply> markdown_reply(const PreviewRequest& request) {
  const std::filesystem::path path(request.path);
  auto file = zhextractor::RegularFile::open(path, UINT64_MAX);
  if (!file.ok()) {
    return PreviewReply{request.path, std::nullopt, message(kMarkdownReadFailed, file.error().io.to_string())};
  }
  // A file over the limit is not a failure: the reply holds an empty preview flagged to be shown
  // as text, and the file is not read.
  if (file->size() > kMaxMarkdownPreviewBytes) {
    MarkdownPreview shown_as_text;
    shown_as_text.shown_as_text = true;
    return PreviewReply{request.path, PreviewData{PdfPreview{}, std::move(shown_as_text)}, std::nullopt};
  }
  auto bytes = file->read_all(kMaxMarkdownPreviewBytes);
  if (!bytes.ok()) {
    return PreviewReply{request.path, std::nullopt, message(kMarkdownReadFailed, bytes.error().io.to_string())};
  }
  // Asked again between the costly steps, so that work for a receiver that has gone stops early.
  if (request.reply.is_disconnected()) return std::nullopt;
  const std::string text = decode_markdown_bytes(*bytes);
  // The Text view's hits, where the text they were found in is this file's
  // (its bytes, or the same after a UTF-8 byte-order mark, which decoding
  // dropped).
  std::optional<std::vector<SourceHit>> hits;
  if (!request.detail_text.empty()) {
    const std::string_view raw = *bytes;
    uint64_t dropped = 0;
    // 0 if decoding changed nothing, 3 if it took off just the mark, and the maximum if the bytes
    // were converted otherwise; offsets into them would then not fit the decoded text.
    if (raw != text) dropped = raw.starts_with("\xEF\xBB\xBF") && raw.substr(3) == text ? 3 : UINT64_MAX;
    if (dropped != UINT64_MAX) hits = text_view_hits_in_source(raw, request.detail_text, request.hits);
    if (hits && dropped > 0) {
      for (SourceHit& hit : *hits) {
        // The hits count from the start of the raw bytes, so they move back by the mark: 10
        // becomes 7, and an offset inside the mark becomes 0.
        hit.begin = hit.begin >= dropped ? hit.begin - dropped : 0;
        hit.end = hit.end >= dropped ? hit.end - dropped : 0;
      }
    }
  }
  if (request.reply.is_disconnected()) return std::nullopt;
  MarkdownPreview preview;
  // A list that is present but empty counts too: the preview then shows no hits and no keyword
  // search is made.
  if (hits) {
    preview = build_markdown_preview(text, *hits);
  } else {
    const std::vector<KeywordChars> keywords = keyword_chars(request.query);
    preview = build_markdown_preview(text, [&](std::string_view block_text) {
      bool truncated = false;
      return find_keyword_hits(keywords, block_text, 0, truncated);
    });
  }
  return PreviewReply{request.path, PreviewData{PdfPreview{}, std::move(preview)}, std::nullopt};
}

std::optional<PreviewReply> pdf_reply(const PreviewRequest& request) {
  // The pages are extracted for their byte lengths alone, which are then laid over the detail text
  // of text_len bytes.
  auto pages = zhextractor::extract_pdf_text(request.path);
  if (!pages.ok()) return PreviewReply{request.path, std::nullopt, message(kPdfPagesFailed, pages.error().text())};
  std::vector<uint64_t> lengths;
  lengths.reserve(pages->size());
  for (const std::string& page : *pages) lengths.push_back(page.size());
  if (request.reply.is_disconnected()) return std::nullopt;
  PdfPreview pdf{pdf_page_ranges(lengths, request.text_len), lengths.size()};
  return PreviewReply{request.path, PreviewData{std::move(pdf), std::nullopt}, std::nullopt};
}

}  // namespace

std::optional<PreviewReply> make_preview_reply(const PreviewRequest& request) {
  // An empty result means nobody is waiting; it is checked before the file is opened.
  if (request.reply.is_disconnected()) return std::nullopt;
  switch (request.kind) {
    case PreviewKind::kMarkdown:
      return markdown_reply(request);
    case PreviewKind::kPdf:
      return pdf_reply(request);
    case PreviewKind::kOther:
      break;
  }
  return PreviewReply{request.path, std::nullopt,
                      std::string(kNoRenderPreview.get())};
}

void load_preview(PreviewRequest request) {
  // The reply goes out before the repaint, which is asked for even when there was none to send.
  if (auto reply = make_preview_reply(request)) request.reply.send(std::move(*reply));
  if (request.repaint) request.repaint();
}

}  // namespace nimbat::docview
