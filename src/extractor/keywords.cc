/*
 * Cuts a typed query into lower-cased keywords, from left to right. extract_keywords calls
 * next_keyword until it returns nothing; at each word start next_keyword first tries
 * quoted_text_at and, if that declines, takes the bytes up to the next white space and passes them
 * to clean_word. The byte position is all that is carried from one call to the next.
 * Keyword::edges and WordEdges::kept_by then let code that looks for a keyword reject occurrences
 * inside longer words.
 */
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
  // A word made only of `chars` gives npos, which substr would answer by throwing.
  return first == std::string_view::npos ? std::string_view() : word.substr(first);
}

std::string_view strip_back(std::string_view word, std::string_view chars) {
  const size_t last = word.find_last_not_of(chars);
  return last == std::string_view::npos ? std::string_view() : word.substr(0, last + 1);
}

// The keyword of one word, or nothing.
std::optional<std::string> clean_word(std::string_view word) {
  // The boost is cut before the colon is looked for, so a colon behind "^" is never taken for a
  // prefix: "title:Report^2" becomes "title:Report", then "Report".
  word = strip_front(word, "+-");
  if (const size_t caret = word.find('^'); caret != std::string_view::npos) word = word.substr(0, caret);
  // A field prefix goes; a colon of a URL or of a path written with "/"
  // stays.
  if (const size_t colon = word.find(':'); colon != std::string_view::npos && colon > 0) {
    // Only the first colon is judged, so "a:b:c" gives "b:c" and "abc:" ends up empty.
    // "dir/sub:file" stays whole because of the "/" before its colon.
    const std::string_view before = word.substr(0, colon);
    const std::string_view after = word.substr(colon + 1);
    if (before.find('/') == std::string_view::npos && !after.starts_with('/')) word = after;
  }
  // Stars go before quotes, so foo"* gives foo, while foo*" keeps its star.
  word = strip_back(word, "*");
  word = strip_back(strip_front(word, "\"'"), "\"'");
  std::string keyword = indexer::lowercase_text(word);
  if (keyword.empty()) return std::nullopt;
  // Compared after lower-casing, so "OR" is dropped as well. A closed quoted text does not come
  // through here, which is why "or" in quotes survives.
  for (std::string_view op : kOperatorWords) {
    if (keyword == op) return std::nullopt;
  }
  return keyword;
}

bool is_word_char(char32_t c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A quoted text standing at `start`, the start of a word: its keyword and
// the end of the word it stands in.
struct QuotedText {
  Keyword keyword;
  size_t end;
};

// The quoted text at `start` after the signs, "(" and a field prefix, when
// it has its closing quote and no slop follows it.
std::optional<QuotedText> quoted_text_at(std::string_view query, size_t start) {
  size_t i = start;
  while (i < query.size() && (query[i] == '+' || query[i] == '-' || query[i] == '(')) ++i;
  size_t colon = i;
  // Stops at the first colon, quote or white space. In content:"x" that is the colon, and `i`
  // moves on to the quote; in ab"x" it is the quote, `i` stays on the "a", and the word is not a
  // quoted text.
  while (colon < query.size() && query[colon] != ':' && query[colon] != '"' && query[colon] != '\'' &&
         white_space_at(query, colon) == 0) {
    ++colon;
  }
  if (colon > i && colon < query.size() && query[colon] == ':') i = colon + 1;
  if (i >= query.size() || (query[i] != '"' && query[i] != '\'')) return std::nullopt;
  const char quote = query[i];
  std::string text;
  size_t close = i + 1;
  for (; close < query.size() && query[close] != quote; ++close) {
    // Steps over the backslash so that the next byte is appended without being compared with
    // `quote`.
    if (query[close] == '\\' && close + 1 < query.size()) ++close;
    text += query[close];
  }
  // Declining here sends the caller back to plain words from the same start.
  if (close >= query.size()) return std::nullopt;
  // Whatever is glued to the closing quote, such as "^2" or ")", is passed over with it; just a
  // "~" or "*" right after the quote is looked at.
  size_t end = close + 1;
  while (end < query.size() && white_space_at(query, end) == 0) ++end;
  const std::string_view rest = query.substr(close + 1, end - close - 1);
  if (rest.starts_with('~')) {
    // The digits after "~" are the slop. "~2" leaves a digit other than 0, so the text is
    // declined; "~0" and a bare "~" do not, so it stays one keyword.
    const size_t digits = rest.find_first_not_of("0123456789", 1);
    const std::string_view slop = rest.substr(1, digits == std::string_view::npos ? rest.npos : digits - 1);
    if (slop.find_first_not_of('0') != std::string_view::npos) return std::nullopt;
  }
  // The text can be empty here, as for a pair of quotes around blanks; next_keyword drops it but
  // still moves past it.
  return QuotedText{Keyword{indexer::lowercase_text(trim_white_space(text)), true, rest.starts_with('*')}, end};
}

}  // namespace

bool WordEdges::kept_by(char32_t before, char32_t after) const {
  return !(at_start && is_word_char(before)) && !(at_end && is_word_char(after));
}

WordEdges Keyword::edges() const {
  if (!quoted || text.empty()) return {};
  // These are single bytes: one from a multi-byte UTF-8 character is 0x80 or above, so it is no
  // word character and asks for no edge on its side.
  return {is_word_char(static_cast<unsigned char>(text.front())),
          !open_end && is_word_char(static_cast<unsigned char>(text.back()))};
}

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
    // Walks back over continuation bytes to the start of the last character: U+3000 takes three
    // bytes, so `start` ends up at `end` - 3. If the character found there does not reach exactly
    // to `end`, stray bytes follow it and trimming stops.
    size_t start = end - 1;
    while (start > begin && (static_cast<uint8_t>(text[start]) & 0xC0) == 0x80) --start;
    const size_t len = white_space_at(text, start);
    if (len == 0 || start + len != end) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::optional<Keyword> next_keyword(std::string_view query, size_t& position) {
  while (position < query.size()) {
    while (position < query.size()) {
      const size_t len = white_space_at(query, position);
      if (len == 0) break;
      position += len;
    }
    const size_t start = position;
    // Must come before the plain word, which would end at the first white space inside the quotes.
    // `start` is taken for the start of a word, so a caller must not pass a position in the middle
    // of one.
    if (std::optional<QuotedText> quoted = quoted_text_at(query, start)) {
      position = quoted->end;
      if (!quoted->keyword.text.empty()) return std::move(quoted->keyword);
      continue;
    }
    while (position < query.size() && white_space_at(query, position) == 0) {
      uint32_t cp = 0;
      const size_t len = quillon::decode_utf8(query, position, &cp);
      // A byte that does not decode still moves the position by one, or the loop would not end.
      position += len == 0 ? 1 : len;
    }
    // Nothing was taken, so only white space was left before the end of the query.
    if (position == start) break;
    if (auto keyword = clean_word(query.substr(start, position - start))) return Keyword{std::move(*keyword)};
  }
  return std::nullopt;
}

std::vector<Keyword> extract_keywords(std::string_view query) {
  std::vector<Keyword> keywords;
  size_t position = 0;
  while (auto keyword = next_keyword(query, position)) keywords.push_back(std::move(*keyword));
  return keywords;
}

// The result points into `keywords` and is valid only while that vector lives unchanged.
const Keyword* excerpt_keyword(const std::vector<Keyword>& keywords) {
  for (const Keyword& keyword : keywords) {
    if (keyword.quoted) return &keyword;
  }
  return keywords.empty() ? nullptr : &keywords.front();
}

}  // namespace nimbat::extractor
