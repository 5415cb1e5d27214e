#include "src/extractor/lower_case.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>

#include "engine/common/utf8.h"
#include "engine/tokenizer/unicode_chars.h"

namespace nimbat::extractor {

namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr char32_t kCapitalSigma = 0x03A3;
// Pieces of at least this many bytes are lower-cased at a time when looking
// for a keyword.
constexpr size_t kFindPieceBytes = 64 * 1024;

// The lower-case form of one character, without context. The only context
// rule of the root locale is the final sigma, which keeps the length of the
// capital sigma, so lengths taken from here hold for whole texts too.
void append_lower_char(char32_t cp, std::string& out) {
  quillon::append_lower_case_char(static_cast<int32_t>(cp), out);
}

bool changes_when_lower_cased(char32_t cp) { return quillon::changes_when_lower_cased(static_cast<int32_t>(cp)); }

// The whole text through ICU, where the final sigma needs its context.
std::u32string icu_lower(std::u32string_view chars) {
  icu::UnicodeString s;
  for (char32_t c : chars) s.append(static_cast<UChar32>(c));
  s.toLower(icu::Locale::getRoot());
  std::u32string out;
  out.reserve(chars.size());
  for (int32_t i = 0; i < s.length(); i = s.moveIndex32(i, 1)) out.push_back(static_cast<char32_t>(s.char32At(i)));
  return out;
}

template <class Shift>
size_t map_back(const std::vector<Shift>& shifts, bool aligned, size_t original_size, size_t lowered_pos) {
  size_t original = lowered_pos;
  if (aligned && !shifts.empty()) {
    // The last shifted character starting at or before the position.
    const auto after = std::upper_bound(shifts.begin(), shifts.end(), lowered_pos,
                                        [](size_t pos, const Shift& s) { return pos < s.lowered_start; });
    if (after != shifts.begin()) {
      const Shift& s = *(after - 1);
      original = lowered_pos < s.lowered_end ? s.original_start : s.original_end + (lowered_pos - s.lowered_end);
    }
  }
  return std::min(original, original_size);
}

}  // namespace

std::u32string decode_chars(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    const quillon::DecodedChar c = quillon::decode_utf8_char(text, at);
    out.push_back(c.code_point < 0 ? kReplacement : static_cast<char32_t>(c.code_point));
    at += c.length;
  }
  return out;
}

void append_chars_utf8(std::u32string_view chars, std::string& out) {
  for (char32_t c : chars) quillon::append_utf8(out, static_cast<uint32_t>(c));
}

LowerCasedText::LowerCasedText(std::string_view text, bool word_context) : original_size_(text.size()) {
  bool sigma = false;
  // Nearly every character keeps its length: copy the whole text and
  // lower-case it in place, until a character that changes its length.
  lowered_.assign(text);
  std::string scratch;
  size_t at = 0;
  while (at < text.size()) {
    const unsigned char byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x80) {
      if (byte >= 'A' && byte <= 'Z') lowered_[at] = static_cast<char>(byte + ('a' - 'A'));
      ++at;
      continue;
    }
    const quillon::DecodedChar c = quillon::decode_utf8_char(text, at);
    if (c.code_point < 0) break;
    if (changes_when_lower_cased(static_cast<char32_t>(c.code_point))) {
      scratch.clear();
      append_lower_char(static_cast<char32_t>(c.code_point), scratch);
      if (scratch.size() != c.length) break;
      sigma = sigma || (word_context && c.code_point == static_cast<int32_t>(kCapitalSigma));
      lowered_.replace(at, c.length, scratch);
    }
    at += c.length;
  }
  // From the first character that changes its length on, one at a time.
  lowered_.resize(at);
  while (at < text.size()) {
    const unsigned char byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x80) {
      lowered_.push_back(byte >= 'A' && byte <= 'Z' ? static_cast<char>(byte + ('a' - 'A')) : static_cast<char>(byte));
      ++at;
      continue;
    }
    const quillon::DecodedChar c = quillon::decode_utf8_char(text, at);
    const size_t before = lowered_.size();
    if (c.code_point < 0) {
      quillon::append_utf8(lowered_, static_cast<uint32_t>(kReplacement));
    } else if (!changes_when_lower_cased(static_cast<char32_t>(c.code_point))) {
      lowered_.append(text.substr(at, c.length));
    } else {
      sigma = sigma || (word_context && c.code_point == static_cast<int32_t>(kCapitalSigma));
      append_lower_char(static_cast<char32_t>(c.code_point), lowered_);
    }
    const size_t written = lowered_.size() - before;
    if (written != c.length) shifts_.push_back({before, lowered_.size(), at, at + c.length});
    at += c.length;
  }
  if (sigma) {
    // Same lengths, so the shifts stay; only the sigmas' forms change.
    std::u32string chars = icu_lower(decode_chars(text));
    std::string whole;
    whole.reserve(lowered_.size());
    append_chars_utf8(chars, whole);
    if (whole.size() != lowered_.size()) {
      shifts_.clear();
      aligned_ = false;
    }
    lowered_ = std::move(whole);
  }
}

size_t LowerCasedText::original_offset(size_t lowered_pos) const {
  return map_back(shifts_, aligned_, original_size_, lowered_pos);
}

size_t LowerCasedText::original_end_offset(size_t lowered_end) const {
  if (lowered_end == 0) return 0;
  if (aligned_ && !shifts_.empty()) {
    const size_t last = lowered_end - 1;
    const auto after = std::upper_bound(shifts_.begin(), shifts_.end(), last,
                                        [](size_t pos, const Shift& s) { return pos < s.lowered_start; });
    if (after != shifts_.begin() && last < (after - 1)->lowered_end) {
      return std::min((after - 1)->original_end, original_size_);
    }
  }
  return map_back(shifts_, aligned_, original_size_, lowered_end);
}

LowerCasedChars::LowerCasedChars(std::u32string_view chars) : original_size_(chars.size()) {
  lowered_.reserve(chars.size());
  bool sigma = false;
  std::string scratch;
  for (size_t i = 0; i < chars.size(); ++i) {
    const char32_t c = chars[i];
    if (!changes_when_lower_cased(c)) {
      lowered_.push_back(c);
      continue;
    }
    if (c < 0x80) {
      lowered_.push_back(c + ('a' - 'A'));
      continue;
    }
    sigma = sigma || c == kCapitalSigma;
    scratch.clear();
    append_lower_char(c, scratch);
    const size_t before = lowered_.size();
    const std::u32string lower = decode_chars(scratch);
    lowered_.append(lower);
    if (lower.size() != 1) shifts_.push_back({before, lowered_.size(), i, i + 1});
  }
  if (sigma) {
    std::u32string whole = icu_lower(chars);
    if (whole.size() != lowered_.size()) {
      shifts_.clear();
      aligned_ = false;
    }
    lowered_ = std::move(whole);
  }
}

size_t LowerCasedChars::original_position(size_t lowered_pos) const {
  return map_back(shifts_, aligned_, original_size_, lowered_pos);
}

std::optional<size_t> find_lower_cased(std::string_view text, const Keyword& keyword) {
  const std::string& wanted = keyword.text;
  if (wanted.empty()) return 0;
  const WordEdges edges = keyword.edges();
  const auto ascii_space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  const bool spaced = std::any_of(wanted.begin(), wanted.end(), ascii_space);
  const auto byte = [&](size_t at) { return static_cast<char32_t>(static_cast<unsigned char>(text[at])); };
  size_t start = 0;
  while (start < text.size()) {
    // White space ends the context of the final sigma, so a piece ending
    // after it is lower-cased as in the whole text, and no occurrence of a
    // keyword without white space spans two pieces.
    size_t end = spaced ? text.size() : std::min(start + kFindPieceBytes, text.size());
    while (end < text.size()) {
      if (ascii_space(text[end++])) break;
    }
    const std::string_view piece = text.substr(start, end - start);
    const LowerCasedText lowered(piece);
    for (size_t found = lowered.text().find(wanted); found != std::string::npos;
         found = lowered.text().find(wanted, found + 1)) {
      const size_t from = start + lowered.original_offset(found);
      const size_t to = start + lowered.original_end_offset(found + wanted.size());
      if (edges.kept_by(from > 0 ? byte(from - 1) : 0, to < text.size() ? byte(to) : 0)) return from;
    }
    start = end;
  }
  return std::nullopt;
}

}  // namespace nimbat::extractor
