#include "src/docview/preview.h"

#include <algorithm>
#include <limits>

#include "engine/common/utf8.h"
#include "src/zhextractor/charset.h"

namespace nimbat::docview {

namespace {

uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

}  // namespace

std::string decode_markdown_bytes(std::string_view bytes) {
  if (bytes.empty()) return {};
  return zhextractor::decode_text(bytes);
}

std::vector<PageRange> pdf_page_ranges(std::span<const uint64_t> page_lengths, uint64_t text_len) {
  std::vector<PageRange> ranges;
  ranges.reserve(page_lengths.size());
  uint64_t offset = 0;
  for (const uint64_t length : page_lengths) {
    const uint64_t end = saturating_add(offset, length);
    ranges.emplace_back(std::min(offset, text_len), std::min(end, text_len));
    offset = saturating_add(end, 2);
  }
  return ranges;
}

std::vector<std::pair<uint64_t, uint64_t>> char_ranges_to_bytes(std::string_view text,
                                                                std::span<const std::pair<uint64_t, uint64_t>> ranges) {
  // Byte offset of every character, and of the end.
  std::vector<uint64_t> offsets;
  offsets.reserve(text.size() + 1);
  for (size_t at = 0; at < text.size();) {
    offsets.push_back(at);
    uint32_t cp = 0;
    const size_t n = quillon::decode_utf8(text, at, &cp);
    at += n == 0 ? 1 : n;
  }
  offsets.push_back(text.size());
  auto byte_of = [&](uint64_t position) { return offsets[std::min<uint64_t>(position, offsets.size() - 1)]; };
  std::vector<std::pair<uint64_t, uint64_t>> out;
  out.reserve(ranges.size());
  for (const auto& [start, end] : ranges) out.emplace_back(byte_of(start), byte_of(end));
  return out;
}

std::vector<std::vector<HighlightSegment>> block_highlight_segments(
    const MarkdownBlock& block, std::span<const std::pair<uint64_t, uint64_t>> hits) {
  std::vector<std::vector<HighlightSegment>> out;
  out.reserve(block.spans.size());
  uint64_t span_start = 0;
  for (const MarkdownSpan& span : block.spans) {
    const uint64_t o = span_start;
    const uint64_t r = o + span.text.size();
    std::vector<HighlightSegment> segments;
    uint64_t emitted = o;
    for (size_t number = 0; number < hits.size(); ++number) {
      const auto [hs, he] = hits[number];
      if (he <= o || hs >= r) continue;
      if (emitted < hs) segments.push_back({emitted - o, hs - o, std::nullopt});
      const uint64_t from = std::max(hs, o);
      const uint64_t to = std::min(he, r);
      if (from < to) segments.push_back({from - o, to - o, number});
      emitted = std::max(emitted, to);
    }
    if (emitted < r) segments.push_back({emitted - o, r - o, std::nullopt});
    out.push_back(std::move(segments));
    span_start = r;
  }
  return out;
}

MarkdownPreview build_markdown_preview(std::string_view text, const BlockHitFinder& find_hits) {
  MarkdownPreview preview;
  preview.blocks = markdown_blocks(text);
  preview.block_hit_counts.reserve(preview.blocks.size());
  preview.block_segments.reserve(preview.blocks.size());
  for (const MarkdownBlock& block : preview.blocks) {
    const auto ranges = find_hits(block.text);
    preview.block_hit_counts.push_back(ranges.size());
    preview.block_segments.push_back(block_highlight_segments(block, char_ranges_to_bytes(block.text, ranges)));
  }
  preview.too_long = preview.blocks.size() >= kMaxMarkdownBlocks;
  return preview;
}

}  // namespace nimbat::docview
