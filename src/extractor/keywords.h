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
// "and", "not" are dropped. Duplicates stay, and nothing else is removed
// (parentheses, "~2", inner "*" stay).
//
// A quoted text is one keyword, as the search takes it: a phrase, whose
// words count only together, and a quoted single word, which counts only as
// a whole word. It is text between two double quotes or two apostrophes (a
// backslash takes the next character as it is), at the start of a word or
// after its signs, "(" and field prefix; its keyword is that text, trimmed
// of white space and lower-cased, and it matches only at the edges of words
// (see WordEdges), its end left open when "*" follows the closing quote. A
// quoted text followed by a slop ("~2") need not stand as written: its
// words are keywords of their own, as above. A quote without its closing
// quote groups nothing.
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

// Where an occurrence of a keyword must meet the edges of words. The word
// segmenter joins ASCII letters and digits into words, so an occurrence of
// a quoted keyword that begins with one of them counts only where no other
// one comes right before it, and one that ends with one of them only where
// none follows (for a phrase prefix, anything may follow).
struct WordEdges {
  bool at_start = false;
  bool at_end = false;

  // Whether an occurrence between the text's characters `before` and
  // `after` (0 at either end of the text; for UTF-8 text, the bytes around
  // it) meets the edges.
  bool kept_by(char32_t before, char32_t after) const;

  bool operator==(const WordEdges&) const = default;
};

struct Keyword {
  // Lower-cased; never empty.
  std::string text;
  // A quoted text (see above).
  bool quoted = false;
  // A quoted text followed by "*": its last word may run on.
  bool open_end = false;

  WordEdges edges() const;

  bool operator==(const Keyword&) const = default;
};

// The Unicode White_Space property: TAB to CR, space, U+0085, U+00A0,
// U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool is_white_space(uint32_t code_point);

// `text` without the white space at both ends. Bytes that are not UTF-8
// are not white space.
std::string_view trim_white_space(std::string_view text);

// The next keyword of `query` from byte `position` on, which it moves past
// the word or quoted text taken; nothing at the end of the query. Words
// that clean to nothing or to an operator word are skipped.
std::optional<Keyword> next_keyword(std::string_view query, size_t& position);

// Every keyword of `query` (as typed, untrimmed), in query order.
std::vector<Keyword> extract_keywords(std::string_view query);

// The keyword a short excerpt is centred on: the first quoted one, the
// query's most particular part, else the first one; nothing for none.
const Keyword* excerpt_keyword(const std::vector<Keyword>& keywords);

}  // namespace nimbat::extractor
