/*
 * Turns a hit number into places in a loaded detail: the next hit, a page, a paragraph, a Markdown
 * block or a passage to copy. The functions keep no state and work on half-open byte ranges with
 * unsigned arithmetic, so values are clamped before they are subtracted. `clamped_hit` is the
 * shared first step for stepping, block lookup and the Text passage, while the paragraph lookup
 * takes the number as it is. The three copy functions build on these lookups and return an empty
 * string when they find nothing.
 */
#include "src/docview/navigation.h"

#include <algorithm>

#include "src/extractor/keywords.h"

namespace nimbat::docview {

// Zero is handled first because `n - 1` would wrap around. With 5 hits, a current of 7 becomes 4.
std::optional<uint64_t> clamped_hit(uint64_t current, uint64_t n) {
  if (n == 0) return std::nullopt;
  return std::min(current, n - 1);
}

std::optional<uint64_t> stepped_hit(uint64_t current, uint64_t n, int step) {
  const auto c = clamped_hit(current, n);
  if (!c) return std::nullopt;
  if (step >= 0) return (*c + static_cast<uint64_t>(step)) % n;
  // The step is widened before it is negated, since the lowest int has no positive counterpart.
  // Taking it modulo `n` keeps the subtraction below from going under zero: from hit 0 of 5, a
  // step of -1 gives (0 + 5 - 1) % 5 = 4.
  const uint64_t back = static_cast<uint64_t>(-static_cast<int64_t>(step)) % n;
  return (*c + n - back) % n;
}

uint64_t page_of_offset(std::span<const PageRange> ranges, uint64_t offset) {
  // Finds the first range starting after `offset`; the page is the one before it. With starts 0,
  // 100 and 250, offset 100 gives page 1. Range ends are not looked at, so an offset in a gap
  // belongs to the page before the gap.
  const auto after = std::upper_bound(ranges.begin(), ranges.end(), offset,
                                      [](uint64_t value, const PageRange& range) { return value < range.first; });
  const auto count = static_cast<uint64_t>(after - ranges.begin());
  return count == 0 ? 0 : count - 1;
}

uint64_t hits_on_page(std::span<const HitSpan> hits, PageRange range) {
  // An empty page still covers one byte, so a hit starting exactly there is counted.
  const uint64_t end = std::max(range.second, range.first + 1);
  return static_cast<uint64_t>(std::count_if(hits.begin(), hits.end(), [&](const HitSpan& hit) {
    return hit.byte_start >= range.first && hit.byte_start < end;
  }));
}

std::optional<size_t> paragraph_of_hit(std::span<const MatchParagraph> paragraphs, std::span<const HitSpan> hits,
                                       uint64_t current) {
  if (current >= hits.size()) return std::nullopt;
  const uint64_t at = hits[current].byte_start;
  for (size_t i = 0; i < paragraphs.size(); ++i) {
    const auto& p = paragraphs[i];
    if (p.byte_start < p.byte_end && p.byte_start <= at && at < p.byte_end) return i;
  }
  return std::nullopt;
}

std::optional<std::pair<size_t, uint64_t>> current_block_hit(std::span<const std::vector<uint64_t>> block_hits,
                                                            uint64_t current, uint64_t n_hits) {
  const auto target = clamped_hit(current, n_hits);
  if (!target) return std::nullopt;
  std::optional<std::pair<size_t, uint64_t>> last;
  for (size_t i = 0; i < block_hits.size(); ++i) {
    const std::vector<uint64_t>& numbers = block_hits[i];
    if (numbers.empty()) continue;
    if (std::binary_search(numbers.begin(), numbers.end(), *target)) return std::pair<size_t, uint64_t>(i, *target);
    if (!last || numbers.back() > last->second) last = std::pair<size_t, uint64_t>(i, numbers.back());
  }
  // A number beyond the last marked one falls back to that last one; a number missing in between
  // gives nothing. With blocks {0, 1} and {3} and 6 hits, hit 5 gives the second block at 3, but
  // hit 2 gives nothing.
  if (last && *target > last->second) return last;
  return std::nullopt;
}

// `line` must be a valid index into `line_starts`. The last line ends at `text_len`, and clamping
// the end first and then the start keeps start <= end <= text size, which the callers' `substr`
// needs.
std::pair<uint64_t, uint64_t> line_span(std::string_view text, std::span<const uint64_t> line_starts,
                                        uint64_t text_len, uint64_t line) {
  const uint64_t limit = std::min<uint64_t>(text_len, text.size());
  const uint64_t raw_end = line + 1 < line_starts.size() ? line_starts[line + 1] : text_len;
  const uint64_t end = std::min(raw_end, limit);
  const uint64_t start = std::min(line_starts[line], end);
  return {start, end};
}

std::string snippets_copy_passage(const DetailView& view, uint64_t current) {
  if (view.paragraphs.empty()) return {};
  const size_t index = paragraph_of_hit(view.paragraphs, view.hits, current).value_or(0);
  return view.paragraphs[index].text;
}

namespace {

bool is_blank(std::string_view text) { return extractor::trim_white_space(text).empty(); }

}  // namespace

// Grows the passage upwards first and then downwards, so lines above use up the byte limit before
// lines below.
std::string text_copy_passage(const DetailView& view, uint64_t current) {
  const std::string_view text = view.text;
  if (view.line_starts.empty()) return std::string(extractor::trim_white_space(text));
  const uint64_t last = view.line_starts.size() - 1;
  uint64_t line = 0;
  if (const auto c = clamped_hit(current, view.hits.size())) line = view.hits[*c].line;
  line = std::min(line, last);

  auto span_of = [&](uint64_t k) { return line_span(text, view.line_starts, view.text_len, k); };
  auto content = [&](uint64_t k) {
    const auto [s, e] = span_of(k);
    return text.substr(s, e - s);
  };
  const auto [line_start, line_end] = span_of(line);
  if (is_blank(content(line))) return std::string(extractor::trim_white_space(content(line)));

  uint64_t start = line_start;
  uint64_t above = 0;
  for (uint64_t k = line; k-- > 0;) {
    const uint64_t k_start = span_of(k).first;
    // The size runs from the candidate's start to the end of the current line. If that line ends
    // at 9,000, a line starting at 1,000 is left out and one starting at 1,001 is taken.
    if (line_end - std::min(k_start, line_end) >= kCopyPassageBytes || above == kCopyLinesAbove ||
        is_blank(content(k))) {
      break;
    }
    start = k_start;
    ++above;
  }

  // Stands when the loop runs out of lines; otherwise the start of the first line refused replaces
  // it.
  uint64_t end = std::min<uint64_t>(view.text_len, text.size());
  uint64_t below = 0;
  for (uint64_t m = line + 1;; ++m) {
    if (m > last) break;
    const auto [m_start, m_end] = span_of(m);
    if (below == kCopyLinesBelow || is_blank(content(m)) || m_end - std::min(start, m_end) >= kCopyPassageBytes) {
      end = m_start;
      break;
    }
    ++below;
  }
  end = std::max(end, start);
  return std::string(extractor::trim_white_space(text.substr(start, end - start)));
}

std::string preview_copy_passage(const DetailView& view, uint64_t current) {
  const auto* ready = std::get_if<preview_state::Ready>(&view.preview);
  if (!ready || !ready->data.markdown || view.hits.empty()) return {};
  const MarkdownPreview& markdown = *ready->data.markdown;
  const auto at = current_block_hit(markdown.block_hits, current, view.hits.size());
  // The block index comes from `block_hits`, a separate vector, so it is checked against `blocks`
  // before use.
  if (!at || at->first >= markdown.blocks.size()) return {};
  return app::block_copy_text(markdown.blocks[at->first]);
}

}  // namespace nimbat::docview
