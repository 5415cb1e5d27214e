/*
 * Finds where keywords occur in a text, ignoring case, and returns the places as sorted ranges
 * that neither overlap nor touch. Keywords are decoded to characters first, then tried at each
 * position of the text, and the raw ranges are merged at the end. Positions count decoded
 * characters, not bytes, for the UTF-8 overload too.
 */
#include "src/docview/keyword_hits.h"

#include <algorithm>

#include "engine/tokenizer/unicode_chars.h"
#include "src/extractor/keywords.h"
#include "src/extractor/lower_case.h"

namespace nimbat::docview {

namespace {

char32_t ascii_fold(char32_t c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

std::string full_lower(char32_t c) {
  std::string out;
  quillon::append_lower_case_char(static_cast<int32_t>(c), out);
  return out;
}

bool chars_match(char32_t t, char32_t k) {
  if (t == k) return true;
  // An ASCII character matches ASCII only: the Kelvin sign U+212A does not match `k`, though its
  // lower-case form is `k`.
  if (t < 0x80 || k < 0x80) return ascii_fold(t) == ascii_fold(k);
  // Below U+00C0 every character is its own lower-case form.
  if (t < 0xC0 && k < 0xC0) return false;
  if (!quillon::changes_when_lower_cased(static_cast<int32_t>(t)) &&
      !quillon::changes_when_lower_cased(static_cast<int32_t>(k))) {
    return false;
  }
  return full_lower(t) == full_lower(k);
}

// The caller makes sure that the keyword fits into the text from `at` on; the loop does not check
// it.
bool occurs_at(std::u32string_view text, size_t at, const KeywordChars& keyword) {
  const std::u32string& chars = keyword.chars;
  for (size_t j = 0; j < chars.size(); ++j) {
    if (!chars_match(text[at + j], chars[j])) return false;
  }
  const size_t end = at + chars.size();
  // A 0 stands for the missing neighbour at either end of the text.
  return keyword.edges.kept_by(at > 0 ? text[at - 1] : 0, end < text.size() ? text[end] : 0);
}

}  // namespace

std::vector<KeywordChars> keyword_chars(const std::vector<extractor::Keyword>& keywords) {
  std::vector<KeywordChars> out;
  out.reserve(keywords.size());
  for (const extractor::Keyword& keyword : keywords) {
    out.push_back(KeywordChars{extractor::decode_chars(keyword.text), keyword.edges()});
  }
  return out;
}

std::vector<KeywordChars> keyword_chars(std::string_view query) {
  return keyword_chars(extractor::extract_keywords(query));
}

std::vector<HitRange> find_keyword_hits(const std::vector<KeywordChars>& keywords, std::u32string_view text,
                                        size_t limit, bool& truncated) {
  std::vector<HitRange> ranges;
  if (keywords.empty() || text.empty()) return ranges;
  const size_t n = text.size();
  for (size_t i = 0; i < n; ++i) {
    for (const KeywordChars& keyword : keywords) {
      // `n - i` cannot wrap, since i is below n.
      if (keyword.chars.empty() || keyword.chars.size() > n - i) continue;
      if (occurs_at(text, i, keyword)) {
        ranges.emplace_back(i, i + keyword.chars.size());
        // One range per start: the first keyword in list order that matches here wins.
        break;
      }
    }
    // The limit counts ranges before merging, and 0 means none. With a limit of 2 the third range
    // ends the scan and is still merged in. `truncated` is only ever set to true, so the caller
    // has to clear it.
    if (limit > 0 && ranges.size() > limit) {
      truncated = true;
      break;
    }
  }
  // Ranges are recorded by increasing start already; equal starts cannot
  // occur (one per position), so only merging is left.
  std::vector<HitRange> merged;
  for (const HitRange& r : ranges) {
    // Ranges that touch are joined as well: (0, 2) and (2, 4) become (0, 4).
    if (merged.empty() || r.first > merged.back().second) {
      merged.push_back(r);
    } else {
      merged.back().second = std::max(merged.back().second, r.second);
    }
  }
  return merged;
}

std::vector<HitRange> find_keyword_hits(const std::vector<KeywordChars>& keywords, std::string_view text,
                                        size_t limit, bool& truncated) {
  if (keywords.empty() || text.empty()) return {};
  return find_keyword_hits(keywords, std::u32string_view(extractor::decode_chars(text)), limit, truncated);
}

}  // namespace nimbat::docview
