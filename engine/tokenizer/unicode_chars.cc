#include "engine/tokenizer/unicode_chars.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <utility>

namespace quillon {

DecodedChar decode_utf8_char(std::string_view text, size_t at) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data() + at);
  // A window of at most 4 bytes keeps ICU's 32-bit lengths safe on any text.
  const auto available = static_cast<int32_t>(std::min<size_t>(text.size() - at, U8_MAX_LENGTH));
  int32_t taken = 0;
  UChar32 code_point;
  U8_NEXT(bytes, taken, available, code_point);
  return {code_point, static_cast<uint32_t>(taken)};
}

bool is_alphanumeric_char(int32_t code_point) {
  if (code_point < 0) return false;
  if (code_point < 0x80) return is_ascii_alphanumeric(static_cast<unsigned char>(code_point));
  if (u_hasBinaryProperty(code_point, UCHAR_ALPHABETIC)) return true;
  return (U_GET_GC_MASK(code_point) & (U_GC_ND_MASK | U_GC_NL_MASK | U_GC_NO_MASK)) != 0;
}

void append_utf8_char(int32_t code_point, std::string& out) {
  uint8_t bytes[U8_MAX_LENGTH];
  int32_t length = 0;
  U8_APPEND_UNSAFE(bytes, length, code_point);
  out.append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length));
}

bool changes_when_lower_cased(int32_t code_point) {
  if (code_point < 0x80) return code_point >= 'A' && code_point <= 'Z';
  if ((code_point >= 0x3000 && code_point <= 0x9FFF) || (code_point >= 0xAC00 && code_point <= 0xD7A3) ||
      (code_point >= 0xF900 && code_point <= 0xFAFF) || (code_point >= 0x20000 && code_point <= 0x3FFFF)) {
    return false;
  }
  return u_hasBinaryProperty(code_point, UCHAR_CHANGES_WHEN_LOWERCASED);
}

void append_lower_case_char(int32_t code_point, std::string& out) {
  if (code_point < 0x80) {
    const char c = static_cast<char>(code_point);
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c);
    return;
  }
  // Most characters of a mixed token (small letters, ideographs) are already
  // lower case; only the ones that change go through the full mapping.
  if (!changes_when_lower_cased(code_point)) {
    append_utf8_char(code_point, out);
    return;
  }
  // The full mapping of one character alone, in the root locale: no
  // language rules, and with nothing before it a capital sigma never counts
  // as word-final.
  UChar source[U16_MAX_LENGTH];
  int32_t source_length = 0;
  U16_APPEND_UNSAFE(source, source_length, code_point);
  UChar lower[8];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t lower_length = u_strToLower(lower, 8, source, source_length, "", &status);
  if (U_FAILURE(status) || lower_length > 8) {
    append_utf8_char(u_tolower(code_point), out);
    return;
  }
  for (int32_t i = 0; i < lower_length;) {
    UChar32 c;
    U16_NEXT(lower, i, lower_length, c);
    append_utf8_char(c, out);
  }
}

namespace {

// Room the buffer gets before a non-ASCII token is mapped into it.
constexpr size_t kLowerCaseBufferRoom = 50;

}  // namespace

void lower_case_token_text(std::string& text, std::string& buffer) {
  // One pass lower-cases ASCII in place; it stops at the first byte that is
  // not ASCII, and only then does the token go through the Unicode mapping.
  size_t ascii_end = 0;
  for (; ascii_end < text.size(); ++ascii_end) {
    const char c = text[ascii_end];
    if (static_cast<unsigned char>(c) >= 0x80) break;
    if (c >= 'A' && c <= 'Z') text[ascii_end] = static_cast<char>(c + ('a' - 'A'));
  }
  if (ascii_end == text.size()) return;
  buffer.clear();
  buffer.reserve(kLowerCaseBufferRoom);
  for (size_t at = 0; at < text.size();) {
    const char c = text[at];
    if (static_cast<unsigned char>(c) < 0x80) {
      buffer.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c);
      ++at;
      continue;
    }
    const DecodedChar decoded = decode_utf8_char(text, at);
    if (decoded.code_point < 0) {
      // Not produced by the engine's tokenizers; kept byte for byte.
      buffer.append(text, at, decoded.length);
    } else {
      append_lower_case_char(decoded.code_point, buffer);
    }
    at += decoded.length;
  }
  std::swap(buffer, text);
}

}  // namespace quillon
