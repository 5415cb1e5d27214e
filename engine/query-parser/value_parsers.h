// The parsers that turn a query's value texts into the typed values of
// integer, float, boolean, bytes, IP-address and facet fields, each failing
// with the query parser's error of its kind.
//
// Component `query-parser`. Pure functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/result.h"
#include "engine/query-parser/query_parser_error.h"

namespace quillon::query_parser {

// An optional "+" and ASCII digits. ExpectedInt naming the failure: "empty
// text", "invalid digit", "above the largest value of the type".
Result<uint64_t, QueryParserError> parse_u64(std::string_view text);
// An optional "+" or "-" and ASCII digits; also "below the smallest value
// of the type".
Result<int64_t, QueryParserError> parse_i64(std::string_view text);
// An optional sign, digits with an optional fraction and exponent, or the
// words for infinity and not-a-number. ExpectedFloat otherwise.
Result<double, QueryParserError> parse_f64(std::string_view text);
// Exactly "true" or "false". ExpectedBool otherwise.
Result<bool, QueryParserError> parse_bool(std::string_view text);
// Standard base64 with its alphabet's "+" and "/", "=" padding required and
// canonical, no stray bits in the last symbol. ExpectedBase64 otherwise.
Result<std::vector<uint8_t>, QueryParserError> bytes_from_base64(std::string_view text);
// An IPv4 address in dotted decimal (as its IPv4-mapped IPv6 form) or an
// IPv6 address, as 16 bytes in network order. IpFormatError otherwise.
Result<std::array<uint8_t, 16>, QueryParserError> parse_ip(std::string_view text);
// The encoded facet (steps joined by 0x00) of its text form: a leading "/",
// steps split at every "/" that no backslash escapes, a backslash making the
// next character literal; "/" alone is the root (no bytes). FacetFormatError
// carrying the text otherwise.
Result<std::string, QueryParserError> facet_from_text(std::string_view text);

}  // namespace quillon::query_parser
