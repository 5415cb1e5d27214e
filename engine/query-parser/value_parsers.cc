/*
 * Turns query text into typed values, giving back either the value or an error of the parser's own
 * kind. The integer parsers check sign and digits by hand and leave range checking to
 * std::from_chars, while the float parser lets from_chars judge the syntax too. Base64 is decoded
 * in groups of four symbols, addresses go through inet_pton, and facet text is rewritten in one
 * pass. The functions share no mutable state, so they can be called in any order.
 */
#include "engine/query-parser/value_parsers.h"

#include <arpa/inet.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace quillon::query_parser {
namespace {

constexpr const char* kEmpty = "empty text";
constexpr const char* kInvalidDigit = "invalid digit";
constexpr const char* kTooLarge = "above the largest value of the type";
constexpr const char* kTooSmall = "below the smallest value of the type";

// An empty text gives false, which is how a lone "+" or "-" ends up as "invalid digit". from_chars
// stops quietly at the first non-digit and still succeeds, so without this check "12x" would parse
// as 12.
bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The value of a base64 symbol, or -1.
int base64_value(unsigned char c) {
  // Letters and digits map to consecutive ranges: A-Z to 0-25, a-z to 26-51, 0-9 to 52-61. "="
  // gets -1 like a foreign symbol, so the caller has to tell padding apart.
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

Result<uint64_t, QueryParserError> parse_u64(std::string_view text) {
  if (text.empty()) return QueryParserError::expected_int(kEmpty);
  std::string_view digits = text[0] == '+' ? text.substr(1) : text;
  if (!all_digits(digits)) return QueryParserError::expected_int(kInvalidDigit);
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // With the digits already checked, range is the one failure left: 18446744073709551615 passes
  // and 18446744073709551616 ends here.
  if (ec == std::errc::result_out_of_range) return QueryParserError::expected_int(kTooLarge);
  return value;
}

Result<int64_t, QueryParserError> parse_i64(std::string_view text) {
  if (text.empty()) return QueryParserError::expected_int(kEmpty);
  const bool negative = text[0] == '-';
  std::string_view digits = text[0] == '+' || text[0] == '-' ? text.substr(1) : text;
  if (!all_digits(digits)) return QueryParserError::expected_int(kInvalidDigit);
  // Parsed with its sign so that the smallest value fits.
  std::string signed_digits = negative ? "-" + std::string(digits) : std::string(digits);
  int64_t value = 0;
  // Negating after parsing would not work for -9223372036854775808, because 9223372036854775808
  // does not fit in int64_t.
  const auto [end, ec] = std::from_chars(signed_digits.data(), signed_digits.data() + signed_digits.size(), value);
  if (ec == std::errc::result_out_of_range) return QueryParserError::expected_int(negative ? kTooSmall : kTooLarge);
  return value;
}

Result<double, QueryParserError> parse_f64(std::string_view text) {
  if (text.empty()) return QueryParserError::expected_float("empty text");
  std::string_view body = text;
  // from_chars takes a "-" but no "+".
  if (body[0] == '+') {
    body.remove_prefix(1);
    // Once the "+" is gone, from_chars would accept the "-1" left from "+-1", so a second sign is
    // refused here. A lone "+" leaves nothing to parse.
    if (body.empty() || body[0] == '-' || body[0] == '+') return QueryParserError::expected_float("invalid float literal");
  }
  double value = 0;
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  // Checked before the range error, so "1e999x" is refused for its tail and never rounded. Text
  // without any number leaves end at the start and is refused here too.
  if (end != body.data() + body.size()) return QueryParserError::expected_float("invalid float literal");
  if (ec == std::errc::result_out_of_range) {
    // Beyond the doubles: infinite or zero, as decimal readers round.
    const bool negative = body[0] == '-';
    const bool tiny = body.find_first_of("eE") != std::string_view::npos &&
                      body.find('-', body.find_first_of("eE")) != std::string_view::npos;
    value = tiny ? (negative ? -0.0 : 0.0)
                 : (negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity());
  } else if (ec != std::errc()) {
    return QueryParserError::expected_float("invalid float literal");
  }
  return value;
}

Result<bool, QueryParserError> parse_bool(std::string_view text) {
  if (text == "true") return true;
  if (text == "false") return false;
  return QueryParserError::expected_bool("the text is neither true nor false");
}

// Written here because the decoders at hand (OpenSSL's among them) accept
// non-canonical padding and stray bits, which a typed query must refuse.
Result<std::vector<uint8_t>, QueryParserError> bytes_from_base64(std::string_view text) {
  if (text.size() % 4 != 0) return QueryParserError::expected_base64("invalid length");
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (size_t group = 0; group < text.size(); group += 4) {
    const bool last = group + 4 == text.size();
    size_t pads = 0;
    if (last) {
      // Padding is recognized in the last group alone and counts at most two symbols. In "A==="
      // the second symbol is therefore still decoded, and its "=" is reported as invalid padding.
      if (text[group + 3] == '=') pads = text[group + 2] == '=' ? 2 : 1;
    }
    uint32_t bits = 0;
    for (size_t k = 0; k < 4; ++k) {
      const size_t at = group + k;
      if (k >= 4 - pads) continue;
      const int v = base64_value(static_cast<unsigned char>(text[at]));
      if (v < 0) {
        if (text[at] == '=') return QueryParserError::expected_base64("invalid padding");
        return QueryParserError::expected_base64("invalid symbol " + std::to_string(static_cast<unsigned char>(text[at])) +
                                                 " at offset " + std::to_string(at));
      }
      // The four 6-bit values fill bits 23 to 0 from the top. "TWE=" has values 19, 22 and 4,
      // giving 0x4D6100, whose upper two bytes are the output.
      bits |= static_cast<uint32_t>(v) << (18 - 6 * k);
    }
    const size_t bytes = 3 - pads;
    // The bits below the last byte must be 0.
    const uint32_t stray = bits & ((uint32_t{1} << (8 * (3 - bytes))) - 1);
    // "TWF=" decodes to 0x4D6140: with one pad the low 8 bits must be 0, but 0x40 remains, so the
    // symbol at offset 2 is refused. Without padding the mask is 0 and this never fires.
    if (stray != 0) {
      const size_t at = group + 3 - pads;
      return QueryParserError::expected_base64("invalid last symbol " +
                                               std::to_string(static_cast<unsigned char>(text[at])) + " at offset " +
                                               std::to_string(at));
    }
    for (size_t b = 0; b < bytes; ++b) out.push_back(static_cast<uint8_t>(bits >> (16 - 8 * b)));
  }
  return out;
}

Result<std::array<uint8_t, 16>, QueryParserError> parse_ip(std::string_view text) {
  const std::string copy(text);
  std::array<uint8_t, 16> out{};
  // inet_pton reads up to the first NUL, so an embedded one would hide whatever follows a valid
  // address. The copy exists because a string_view need not end in NUL.
  if (copy.find('\0') == std::string::npos) {
    in_addr v4;
    if (inet_pton(AF_INET, copy.c_str(), &v4) == 1) {
      out[10] = 0xFF;
      out[11] = 0xFF;
      std::memcpy(out.data() + 12, &v4, 4);
      return out;
    }
    in6_addr v6;
    if (inet_pton(AF_INET6, copy.c_str(), &v6) == 1) {
      std::memcpy(out.data(), &v6, 16);
      return out;
    }
  }
  return QueryParserError::ip_format_error("invalid IP address syntax");
}

Result<std::string, QueryParserError> facet_from_text(std::string_view text) {
  if (text.empty() || text[0] != '/') return QueryParserError::facet_format_error(std::string(text));
  std::string encoded;
  const std::string_view rest = text.substr(1);
  if (rest.empty()) return encoded;
  for (size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (c == '\\' && i + 1 < rest.size()) {
      // Advancing i consumes the escaped character, so it is not looked at again as a separator or
      // escape: "/a\/b/c" yields "a/b", 0x00, "c".
      encoded.push_back(rest[++i]);
    } else if (c == '\\') {
      // A backslash at the end escapes nothing and is dropped.
    } else if (c == '/') {
      encoded.push_back('\0');
    } else {
      encoded.push_back(c);
    }
  }
  return encoded;
}

}  // namespace quillon::query_parser
