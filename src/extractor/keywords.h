// Query keywords: the plain, lower-cased words of a typed query that the
// application marks wherever it shows matches (result snippets, the detail
// pane, the preview). They never drive the search itself; the query parser
// does that.
//
// A keyword is a white-space-separated word of the query with the query
// language's decorations removed, in this order: leading "+" and "-"; a
// boost ("^" and what follows); a field prefix ("title:" in "title:Report",
// but not the colon of "https://host" or of a path such as "C:/dir"); trailing
// "*"; leading and trailing quotes (" and '); then full Unicode lower-casing.
// Words that come out empty or as one of the operator words "or", "in",
// "and", "not" are dropped. Quotes do not group words, duplicates stay, and
// nothing else is removed (parentheses, "~2", inner "*" stay).
//
// Also the Unicode White_Space test and trimming that the code marking
// keywords shares.
//
// Includes the standard library only. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbat::extractor {

// The Unicode White_Space property: TAB to CR, space, U+0085, U+00A0,
// U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool is_white_space(uint32_t code_point);

// `text` without the white space at both ends. Bytes that are not UTF-8
// are not white space.
std::string_view trim_white_space(std::string_view text);

// The next keyword of `query` from byte `position` on, which it moves past
// the word taken; nothing at the end of the query. Words that clean to
// nothing or to an operator word are skipped.
std::optional<std::string> next_keyword(std::string_view query, size_t& position);

// Every keyword of `query` (as typed, untrimmed), in query order.
std::vector<std::string> extract_keywords(std::string_view query);

}  // namespace nimbat::extractor
