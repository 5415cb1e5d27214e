/*
 * Turns a search hit into what its card draws. card_excerpt chooses the lines and has
 * highlight_ranges mark them, so the ranges are offsets into the excerpt, not the snippet;
 * highlight_segments then flattens overlaps into disjoint pieces. Scores pass through top_score,
 * relevance_ratio and relevance_percent in that order. ResultCardCache ties its cards to a list
 * generation, and its fit sets how many cards may be indexed.
 */
#include "src/app/result_cards.h"

#include <algorithm>
#include <cmath>

#include "engine/common/utf8.h"
#include "src/extractor/keywords.h"
#include "src/extractor/lower_case.h"

namespace nimbat::app {

namespace {

// The lines of `text` split at "\n", one "\r" before each line end
// dropped; a final "\n" opens no further line.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The views point into `text`, which must outlive them. "a\r\nb" gives "a" and "b"; a last line
  // without "\n" keeps a trailing "\r".
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!last && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (last) break;
    start = end + 1;
  }
  return lines;
}

// The byte length of the UTF-8 character starting at `i` (1 for a byte
// that starts none).
size_t char_length(std::string_view text, size_t i) {
  uint32_t cp = 0;
  const size_t n = quillon::decode_utf8(text, i, &cp);
  // Never 0, so loops that advance by this length also get past malformed bytes.
  return n == 0 ? 1 : n;
}

size_t count_chars(std::string_view text) {
  size_t count = 0;
  for (size_t i = 0; i < text.size(); i += char_length(text, i)) ++count;
  return count;
}

}  // namespace

std::vector<ByteRange> highlight_ranges(std::string_view text, const std::vector<extractor::Keyword>& keywords) {
  std::vector<ByteRange> ranges;
  if (keywords.empty() || text.empty()) return ranges;
  const extractor::LowerCasedText lowered(text);
  const std::string& low = lowered.text();
  const auto byte = [&](size_t at) { return static_cast<char32_t>(static_cast<unsigned char>(text[at])); };
  for (const extractor::Keyword& keyword : keywords) {
    if (keyword.text.empty()) continue;
    const extractor::WordEdges edges = keyword.edges();
    size_t from = 0;
    while (from <= low.size()) {
      const size_t p = low.find(keyword.text, from);
      if (p == std::string::npos) break;
      // Lower-casing can change a character's byte length, so offsets found in `low` must be
      // mapped back before they index `text`.
      const size_t start = lowered.original_offset(p);
      const size_t end = lowered.original_end_offset(p + keyword.text.size());
      // The neighbouring bytes come from the original text, with 0 standing for either end of it.
      // Matches that map back to no bytes are dropped.
      if (end > start && edges.kept_by(start > 0 ? byte(start - 1) : 0, end < text.size() ? byte(end) : 0)) {
        ranges.emplace_back(start, end);
      }
      // Again from the next character: overlapping occurrences count.
      from = p + char_length(low, p);
    }
  }
  // Ranges were collected keyword by keyword; highlight_segments relies on them being ordered by
  // start.
  std::sort(ranges.begin(), ranges.end());
  return ranges;
}

CardExcerpt card_excerpt(std::string_view snippet, const std::vector<extractor::Keyword>& keywords) {
  CardExcerpt out;
  const std::vector<std::string_view> lines = split_lines(snippet);
  bool cut = false;
  if (lines.size() > 2) {
    size_t start = 0;
    if (const extractor::Keyword* keyword = extractor::excerpt_keyword(keywords)) {
      for (size_t k = 0; k < lines.size(); ++k) {
        if (extractor::find_lower_cased(lines[k], *keyword)) {
          start = std::min(lines.size() - 2, k == 0 ? 0 : k - 1);
          break;
        }
      }
    }
    out.text.reserve(lines[start].size() + 1 + lines[start + 1].size());
    out.text.append(lines[start]);
    out.text.push_back('\n');
    out.text.append(lines[start + 1]);
    cut = true;
  } else {
    out.text = std::string(snippet);
  }
  out.ranges = highlight_ranges(out.text, keywords);
  if (snippet.size() > 2) {
    out.leading_ellipsis = snippet.starts_with("…");
    out.trailing_ellipsis = cut || snippet.ends_with("…");
  }
  return out;
}

std::vector<TextSegment> highlight_segments(size_t length, const std::vector<ByteRange>& ranges) {
  std::vector<TextSegment> segments;
  // `c` is the end of what has been emitted. For length 10 and ranges (2,5) and (4,7) the pieces
  // are 0-2 plain, 2-5 and 5-7 highlighted, 7-10 plain. A range nested in an earlier one comes out
  // empty and add drops it.
  size_t c = 0;
  auto add = [&](size_t begin, size_t end, bool highlighted) {
    if (end > begin) segments.push_back(TextSegment{begin, end, highlighted});
  };
  for (const auto& [s, e] : ranges) {
    const size_t start = std::min(s, length);
    if (c < start) add(c, start, false);
    const size_t from = std::max(start, c);
    const size_t to = std::max(c, std::min(e, length));
    add(from, to, true);
    c = to;
  }
  if (c < length) add(c, length, false);
  return segments;
}

std::string card_path(std::string_view path) {
  const size_t chars = count_chars(path);
  if (chars < 56) return std::string(path);
  // Skip to the start of the last 52 characters.
  size_t i = 0;
  // Steps by whole characters, so the cut cannot split one. A path of 60 characters skips 8 and
  // ends up 53 long with the "…".
  for (size_t skipped = 0; skipped < chars - 52; ++skipped) i += char_length(path, i);
  return "…" + std::string(path.substr(i));
}

float top_score(const std::vector<SearchHit>& hits) {
  float top = 0;
  for (const SearchHit& hit : hits) {
    if (!std::isnan(hit.score) && hit.score > top) top = hit.score;
  }
  return top;
}

float relevance_ratio(float score, float top) {
  // Negated so that a NaN `top` returns here too, as `top <= 0` would not.
  if (!(top > 0)) return 0;
  const float ratio = score / top;
  // Infinity over infinity gives NaN, which clamp would let through to lround in
  // relevance_percent.
  if (std::isnan(ratio)) return 0;
  return std::clamp(ratio, 0.f, 1.f);
}

int relevance_percent(float ratio) { return static_cast<int>(std::lround(static_cast<double>(ratio) * 100.0)); }

// ---- the cache ----

bool ResultCardCache::fit(uint64_t generation, size_t count) {
  const bool fresh = generation != generation_;
  if (fresh) {
    cards_.clear();
    generation_ = generation;
  }
  // Within one generation the earlier cards are kept and only added ones start blank. Resizing may
  // move them, so a reference from card() must not be held across this call.
  cards_.resize(count);
  return fresh;
}

const std::vector<extractor::Keyword>& ResultCardCache::keywords(const std::string& query) {
  // keywords_query_ starts out empty, so without the flag a first empty query would look already
  // worked out. A later call with another query replaces the contents behind the returned
  // reference.
  if (!keywords_made_ || query != keywords_query_) {
    keywords_ = extractor::extract_keywords(query);
    keywords_query_ = query;
    keywords_made_ = true;
  }
  return keywords_;
}

}  // namespace nimbat::app
