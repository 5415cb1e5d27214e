/*
 * Two single left-to-right passes turn path bytes into escaped text and back, the second undoing
 * the first because a literal "%" is escaped too.
 */
#include "src/indexer/path_bytes.h"

#include <cstdint>

#include "engine/common/utf8.h"

namespace nimbat::indexer {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::string escape_path_bytes(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    uint32_t cp = 0;
    const size_t n = quillon::decode_utf8(bytes, i, &cp);
    // A "%" falls through to the escape below; after an invalid byte, decoding is retried one byte
    // on.
    if (n > 0 && cp != '%') {
      out.append(bytes.substr(i, n));
      i += n;
      continue;
    }
    // Unsigned, since a negative char would index outside kHex; 0xB9 gives digits 11 and 9, "%B9".
    const auto b = static_cast<unsigned char>(bytes[i]);
    out += '%';
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
    ++i;
  }
  return out;
}

std::optional<std::string> unescape_path_bytes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must exist: "a%4" has i + 2 = 3 = size, so it is refused.
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hex_value(text[i + 1]);
    const int low = hex_value(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

}  // namespace nimbat::indexer
