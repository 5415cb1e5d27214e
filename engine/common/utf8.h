// UTF-8 checks shared by the decoders, which must never trust text read from
// a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace quillon {

// Decodes the sequence starting at s[i] into *cp and returns its length, or 0
// when the bytes there are not a well-formed sequence (overlong forms,
// surrogates, values above U+10FFFF and sequences cut short are not).
size_t decode_utf8(std::string_view s, size_t i, uint32_t* cp);

// The length of the longest prefix of `s` made of well-formed sequences.
// Runs of ASCII are checked eight bytes at a time.
size_t valid_utf8_prefix(std::string_view s);

// Whether every byte of `s` belongs to a well-formed sequence.
inline bool is_valid_utf8(std::string_view s) { return valid_utf8_prefix(s) == s.size(); }
inline bool is_valid_utf8(std::span<const uint8_t> s) {
  return is_valid_utf8(std::string_view(reinterpret_cast<const char*>(s.data()), s.size()));
}

// The length of the longest prefix of the UTF-8 text `s` that holds at most
// `max_bytes` bytes and does not end inside a character.
inline size_t utf8_prefix_length(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s.size();
  size_t n = max_bytes;
  while (n > 0 && (static_cast<uint8_t>(s[n]) & 0xC0) == 0x80) --n;
  return n;
}

// Writes the UTF-8 form of the scalar value `cp` into `out` and returns its
// length (1 to 4).
size_t encode_utf8(uint32_t cp, uint8_t out[4]);

// Appends the UTF-8 form of `cp` to a byte container (std::string,
// std::vector<uint8_t>, ...).
template <class Bytes>
void append_utf8(Bytes& out, uint32_t cp) {
  uint8_t buf[4];
  const size_t n = encode_utf8(cp, buf);
  out.insert(out.end(), buf, buf + n);
}

}  // namespace quillon
