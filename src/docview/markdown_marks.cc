/*
 * Carries hits from the reader's text to bytes of the Markdown source, and from there into the
 * texts of the preview. text_view_hits_in_source runs the reader again, checks the detail text
 * against the result and maps the hits piece by piece; hits_in_text then goes the other way for
 * one preview text and its origins. Both turn lines and columns into byte ranges with
 * MarkdownSource and pair literal bytes with source bytes through AlignedPiece. MarkdownSource
 * holds a view, so the source's bytes must outlive it.
 */
#include "src/docview/markdown_marks.h"

#include <algorithm>

#include "engine/common/utf8.h"
#include "src/zhextractor/zhextractor.h"

namespace nimbat::docview {

namespace {

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// A piece's literal and where its bytes stand in the source: the source
// offset of byte i is begin + at[i], or begin + i when the literal is the
// source's start as it is.
class AlignedPiece {
 public:
  AlignedPiece(std::string_view literal, const MarkdownSource& source, const TextOrigin& origin) {
    const auto [begin, end] = source.range(origin);
    begin_ = begin;
    placed_ = begin < end;
    const std::string_view slice = source.bytes().substr(begin, end - begin);
    // An empty table stands for the plain case. For "a*b" read from "a\*b" at offset 10 the table
    // is 0, 2, 3, so the bytes stand at 10, 12 and 13.
    if (!slice.starts_with(literal)) at_ = align_literal(literal, slice);
  }
  bool placed() const { return placed_; }
  uint64_t source_of(uint64_t i) const { return begin_ + (at_.empty() ? i : at_[i]); }

 private:
  uint64_t begin_ = 0;
  bool placed_ = false;
  std::vector<uint64_t> at_;
};

}  // namespace

MarkdownSource::MarkdownSource(std::string_view source) : source_(source) {
  // The parser's lines end at LF, CR LF or a lone CR.
  line_starts_.push_back(0);
  for (size_t i = 0; i < source.size(); ++i) {
    // A CR before an LF is passed over and the LF records the line, or CR LF would count as two.
    // "ab\r\ncd\ref\ng" gives the starts 0, 4, 7 and 10.
    if (source[i] == '\n' || (source[i] == '\r' && (i + 1 == source.size() || source[i + 1] != '\n'))) {
      line_starts_.push_back(i + 1);
    }
  }
}

uint64_t MarkdownSource::line_start(int line) const {
  const size_t index = static_cast<size_t>(line - 1);
  return index < line_starts_.size() ? line_starts_[index] : source_.size();
}

std::pair<uint64_t, uint64_t> MarkdownSource::range(const TextOrigin& origin) const {
  if (origin.start_line < 1 || origin.end_line < origin.start_line) return {0, 0};
  const uint64_t size = source_.size();
  // Columns count from 1, and the bound at 0 keeps a zero column from wrapping in the unsigned
  // sum. On a line starting at byte 4, columns 2 to 2 give [5, 6).
  const uint64_t begin = std::min(line_start(origin.start_line) + std::max(origin.start_column - 1, 0), size);
  // The end column is the node's last byte.
  const uint64_t end = std::min(line_start(origin.end_line) + std::max(origin.end_column, 0), size);
  // An end before the beginning becomes an empty range, so callers may subtract begin from end
  // without underflow.
  return {begin, std::max(begin, end)};
}

std::vector<uint64_t> align_literal(std::string_view literal, std::string_view source) {
  std::vector<uint64_t> at(literal.size());
  uint64_t cursor = 0;
  for (size_t i = 0; i < literal.size();) {
    uint32_t cp = 0;
    // A decoded length of 0 is taken as one byte, so that the loop moves on.
    const size_t n = std::max<size_t>(quillon::decode_utf8(literal, i, &cp), 1);
    const std::string_view character = literal.substr(i, n);
    const uint64_t from = std::min<uint64_t>(cursor, source.size());
    const size_t found = source.substr(from, kAlignReach + n).find(character);
    if (found != std::string_view::npos) {
      for (size_t k = 0; k < n; ++k) at[i + k] = from + found + k;
      cursor = from + found + n;
    } else {
      // The cursor stays put, so one missing character does not push the search past the ones
      // after it. Offsets thus never decrease along the literal, which the binary search in
      // hits_in_text relies on.
      for (size_t k = 0; k < n; ++k) at[i + k] = from;
    }
    i += n;
  }
  return at;
}

std::optional<std::vector<SourceHit>> text_view_hits_in_source(std::string_view source,
                                                               std::string_view detail_text,
                                                               std::span<const extractor::HitSpan> hits) {
  auto made = zhextractor::markdown_text_with_pieces(source);
  if (!made.ok()) return std::nullopt;
  const std::string& text = made->text;
  if (detail_text.size() > text.size() || text.compare(0, detail_text.size(), detail_text) != 0) return std::nullopt;
  std::vector<SourceHit> out;
  out.reserve(hits.size());
  if (made->verbatim) {
    // The Text view shows the source itself.
    for (size_t k = 0; k < hits.size(); ++k) {
      const uint64_t end = std::min<uint64_t>(hits[k].byte_end, text.size());
      if (hits[k].byte_start < end) out.push_back({hits[k].byte_start, end, k});
    }
    return out;
  }
  const MarkdownSource lines(source);
  const std::vector<zhextractor::MarkdownPiece>& pieces = made->pieces;
  // Hits come in text order: each piece is aligned once.
  std::optional<size_t> aligned_index;
  std::optional<AlignedPiece> aligned;
  for (size_t k = 0; k < hits.size(); ++k) {
    const uint64_t s = hits[k].byte_start;
    const uint64_t e = std::min<uint64_t>(hits[k].byte_end, text.size());
    // These bounds form an empty range until a placed piece widens it; a hit that meets no such
    // piece fails the begin < end test below and is dropped.
    uint64_t begin = UINT64_MAX;
    uint64_t end = 0;
    // Finds the first piece that ends after the hit's start, which needs the pieces in text order.
    // With pieces [0, 9) and [11, 20), a hit at 15 starts in the second.
    auto it = std::partition_point(pieces.begin(), pieces.end(),
                                   [&](const zhextractor::MarkdownPiece& p) { return p.text_begin + p.length <= s; });
    for (; it != pieces.end() && it->text_begin < e; ++it) {
      const uint64_t a = std::max(s, it->text_begin) - it->text_begin;
      const uint64_t b = std::min(e, it->text_begin + it->length) - it->text_begin;
      if (a >= b) continue;
      const size_t index = static_cast<size_t>(it - pieces.begin());
      if (aligned_index != index) {
        aligned.emplace(std::string_view(text).substr(it->text_begin, it->length), lines, *it);
        aligned_index = index;
      }
      if (!aligned->placed()) continue;
      begin = std::min(begin, aligned->source_of(a));
      // The end is one past the hit's last byte, not the place of the byte after it: for the "a"
      // of "a*b" read from "a\*b" that is 1, where source_of(1) is 2 and would take in the
      // backslash.
      end = std::max(end, aligned->source_of(b - 1) + 1);
    }
    if (begin < end) out.push_back({begin, end, k});
  }
  // The binary search over hits in hits_in_text needs this order. Each hit keeps its number,
  // whatever place it moves to.
  std::stable_sort(out.begin(), out.end(), [](const SourceHit& x, const SourceHit& y) { return x.begin < y.begin; });
  return out;
}

std::vector<NumberedRange> hits_in_text(std::string_view text, std::span<const TextOrigin> origins,
                                        const MarkdownSource& source, std::span<const SourceHit> hits) {
  std::vector<NumberedRange> out;
  for (const TextOrigin& origin : origins) {
    if (origin.text_begin >= text.size()) continue;
    const auto [begin, end] = source.range(origin);
    // Skips the hits that end at or before the node. A node no hit reaches is left before the
    // costlier alignment.
    auto hit = std::partition_point(hits.begin(), hits.end(), [&](const SourceHit& h) { return h.end <= begin; });
    if (hit == hits.end() || hit->begin >= end) continue;
    const std::string_view literal = text.substr(origin.text_begin, origin.length);
    const AlignedPiece piece(literal, source, origin);
    const uint64_t n = literal.size();
    // The first byte of the literal whose source offset is at or after
    // `offset` (source offsets grow along the literal).
    auto first_at_or_after = [&](uint64_t offset) {
      uint64_t lo = 0;
      uint64_t hi = n;
      while (lo < hi) {
        const uint64_t mid = lo + (hi - lo) / 2;
        if (piece.source_of(mid) < offset) {
          lo = mid + 1;
        } else {
          hi = mid;
        }
      }
      return lo;
    };
    for (; hit != hits.end() && hit->begin < end; ++hit) {
      // For "a*b" read from "a\*b" at 0, the hit [2, 3) gives i = 1 and j = 2, the star. The two
      // loops below then widen the range to whole UTF-8 characters.
      uint64_t i = first_at_or_after(hit->begin);
      uint64_t j = first_at_or_after(hit->end);
      while (i > 0 && i < n && is_continuation(literal[i])) --i;
      while (j < n && is_continuation(literal[j])) ++j;
      if (i < j) out.push_back({origin.text_begin + i, origin.text_begin + j, hit->number});
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const NumberedRange& x, const NumberedRange& y) { return x.begin < y.begin; });
  // Pieces never share bytes of the text; a range that would still reach
  // into the one before it is cut.
  std::vector<NumberedRange> kept;
  for (NumberedRange r : out) {
    // After [2, 6), a range [4, 9) shrinks to [6, 9), and one that lies wholly inside becomes
    // empty and is dropped.
    if (!kept.empty()) r.begin = std::max(r.begin, kept.back().end);
    if (r.begin < r.end) kept.push_back(r);
  }
  return kept;
}

}  // namespace nimbat::docview
