#include "src/extractor/keywords.h"

#include <array>

#include "engine/common/utf8.h"
#include "src/indexer/file_types.h"

namespace nimbat::extractor {

namespace {

constexpr std::array<std::string_view, 4> kOperatorWords = {"or", "in", "and", "not"};

// The length of the white-space character at `at`, or 0 when there is none
// (bytes that are not UTF-8 count as one character that is not white space).
size_t white_space_at(std::string_view text, size_t at) {
  uint32_t cp = 0;
  const size_t len = quillon::decode_utf8(text, at, &cp);
  return len != 0 && is_white_space(cp) ? len : 0;
}

std::string_view strip_front(std::string_view word, std::string_view chars) {
  const size_t first = word.find_first_not_of(chars);
  return first == std::string_view::npos ? std::string_view() : word.substr(first);
}

std::string_view strip_back(std::string_view word, std::string_view chars) {
  const size_t last = word.find_last_not_of(chars);
  return last == std::string_view::npos ? std::string_view() : word.substr(0, last + 1);
}

// The keyword of one word, or nothing.
std::optional<std::string> clean_word(std::string_view word) {
  word = strip_front(word, "+-");
  if (const size_t caret = word.find('^'); caret != std::string_view::npos) word = word.substr(0, caret);
  // A field prefix goes; a colon of a URL or of a path written with "/"
  // stays.
  if (const size_t colon = word.find(':'); colon != std::string_view::npos && colon > 0) {
    const std::string_view before = word.substr(0, colon);
    const std::string_view after = word.substr(colon + 1);
    if (before.find('/') == std::string_view::npos && !after.starts_with('/')) word = after;
  }
  word = strip_back(word, "*");
  word = strip_back(strip_front(word, "\"'"), "\"'");
  std::string keyword = indexer::lowercase_text(word);
  if (keyword.empty()) return std::nullopt;
  for (std::string_view op : kOperatorWords) {
    if (keyword == op) return std::nullopt;
  }
  return keyword;
}

}  // namespace

bool is_white_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    const size_t len = white_space_at(text, begin);
    if (len == 0) break;
    begin += len;
  }
  size_t end = text.size();
  while (end > begin) {
    size_t start = end - 1;
    while (start > begin && (static_cast<uint8_t>(text[start]) & 0xC0) == 0x80) --start;
    const size_t len = white_space_at(text, start);
    if (len == 0 || start + len != end) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::optional<std::string> next_keyword(std::string_view query, size_t& position) {
  while (position < query.size()) {
    while (position < query.size()) {
      const size_t len = white_space_at(query, position);
      if (len == 0) break;
      position += len;
    }
    const size_t start = position;
    while (position < query.size() && white_space_at(query, position) == 0) {
      uint32_t cp = 0;
      const size_t len = quillon::decode_utf8(query, position, &cp);
      position += len == 0 ? 1 : len;
    }
    if (position == start) break;
    if (auto keyword = clean_word(query.substr(start, position - start))) return keyword;
  }
  return std::nullopt;
}

std::vector<std::string> extract_keywords(std::string_view query) {
  std::vector<std::string> keywords;
  size_t position = 0;
  while (auto keyword = next_keyword(query, position)) keywords.push_back(std::move(*keyword));
  return keywords;
}

}  // namespace nimbat::extractor
