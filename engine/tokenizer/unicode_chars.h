// Character helpers shared by the analysers: UTF-8 decoding, the
// alphanumeric test of the word tokenizer and the per-character lower-case
// mapping. ASCII is answered from tables; ICU is asked only beyond it.
//
// Every function here is pure and may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quillon {

struct DecodedChar {
  // The code point, or negative when the bytes at that place are not a
  // well-formed UTF-8 sequence.
  int32_t code_point;
  // Bytes taken: the sequence's length, or for bad bytes the length of the
  // ill-formed part (at least 1), so a caller always makes progress.
  uint32_t length;
};

// REQUIRES: `at` < text.size(). Never reads past the end of `text`.
DecodedChar decode_utf8_char(std::string_view text, size_t at);

constexpr bool is_ascii_alphanumeric(unsigned char byte) {
  return (byte >= '0' && byte <= '9') || ((byte | 0x20) >= 'a' && (byte | 0x20) <= 'z');
}

// An ASCII letter or digit, a character with the Unicode property
// Alphabetic, or one of the number categories Nd, Nl and No.
bool is_alphanumeric_char(int32_t code_point);

// Whether the full lower-case form of a valid code point differs from it.
// Chinese, Japanese and Korean characters are answered without asking ICU
// (their scripts have no case; asking costs more than the rest of the work
// on a Chinese text).
bool changes_when_lower_cased(int32_t code_point);
// Appends the Unicode lower-case form of one character (up to three
// characters, e.g. U+0130 becomes i and U+0307) to `out`, without context
// rules: a capital sigma always becomes U+03C3. REQUIRES: a valid code point.
void append_lower_case_char(int32_t code_point, std::string& out);

// Lower-cases a token's text the way the lower-casing filter does: an
// all-ASCII text in place; any other text character by character into
// `buffer` (emptied first, given room for 50 bytes), which is then swapped
// with `text`, so the text carries the result and the buffer keeps the old
// storage. Bytes that are not UTF-8 are kept as they are.
void lower_case_token_text(std::string& text, std::string& buffer);

// Appends the UTF-8 form of a valid code point.
void append_utf8_char(int32_t code_point, std::string& out);

}  // namespace quillon
