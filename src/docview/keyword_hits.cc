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
  if (t < 0x80 || k < 0x80) return ascii_fold(t) == ascii_fold(k);
  // Below U+00C0 every character is its own lower-case form.
  if (t < 0xC0 && k < 0xC0) return false;
  if (!quillon::changes_when_lower_cased(static_cast<int32_t>(t)) &&
      !quillon::changes_when_lower_cased(static_cast<int32_t>(k))) {
    return false;
  }
  return full_lower(t) == full_lower(k);
}

bool occurs_at(std::u32string_view text, size_t at, const std::u32string& keyword) {
  for (size_t j = 0; j < keyword.size(); ++j) {
    if (!chars_match(text[at + j], keyword[j])) return false;
  }
  return true;
}

}  // namespace

std::vector<std::u32string> keyword_chars(std::string_view query) {
  std::vector<std::u32string> out;
  for (const std::string& keyword : extractor::extract_keywords(query)) out.push_back(extractor::decode_chars(keyword));
  return out;
}

std::vector<HitRange> find_keyword_hits(const std::vector<std::u32string>& keywords, std::u32string_view text,
                                        size_t limit, bool& truncated) {
  std::vector<HitRange> ranges;
  if (keywords.empty() || text.empty()) return ranges;
  const size_t n = text.size();
  for (size_t i = 0; i < n; ++i) {
    for (const std::u32string& keyword : keywords) {
      if (keyword.empty() || keyword.size() > n - i) continue;
      if (occurs_at(text, i, keyword)) {
        ranges.emplace_back(i, i + keyword.size());
        break;
      }
    }
    if (limit > 0 && ranges.size() > limit) {
      truncated = true;
      break;
    }
  }
  // Ranges are recorded by increasing start already; equal starts cannot
  // occur (one per position), so only merging is left.
  std::vector<HitRange> merged;
  for (const HitRange& r : ranges) {
    if (merged.empty() || r.first > merged.back().second) {
      merged.push_back(r);
    } else {
      merged.back().second = std::max(merged.back().second, r.second);
    }
  }
  return merged;
}

std::vector<HitRange> find_keyword_hits(const std::vector<std::u32string>& keywords, std::string_view text,
                                        size_t limit, bool& truncated) {
  if (keywords.empty() || text.empty()) return {};
  return find_keyword_hits(keywords, std::u32string_view(extractor::decode_chars(text)), limit, truncated);
}

}  // namespace nimbat::docview
