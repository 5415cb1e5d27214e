// Keyword hits: where the keywords of a query occur in a text, found
// case-insensitively. Used by the detail pane's hit list (through the
// keyword-context extractor, with a limit) and by the preview, once per
// Markdown block.
//
// A keyword is a non-empty sequence of characters (Unicode scalar values),
// already lower-cased, with the word edges it must meet (a quoted text of
// the query; see extractor::WordEdges); hit ranges are half-open ranges of
// character positions of the text, not byte offsets.
//
// Two characters match when they are equal; otherwise, when either is ASCII,
// only when they are equal after mapping A-Z to a-z; otherwise (both beyond
// ASCII) when their full Unicode lower-case forms are equal. So the Kelvin
// sign never matches "k", while "É" matches "é".
//
// Includes the query keywords. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/extractor/keywords.h"

namespace nimbat::docview {

// [start, end) in characters.
using HitRange = std::pair<size_t, size_t>;

struct KeywordChars {
  std::u32string chars;
  extractor::WordEdges edges;

  bool operator==(const KeywordChars&) const = default;
};

// The keywords of the query (as the query keywords are defined), each as
// its characters, in query order.
std::vector<KeywordChars> keyword_chars(std::string_view query);
std::vector<KeywordChars> keyword_chars(const std::vector<extractor::Keyword>& keywords);

// The occurrences of the keywords in `text`, sorted, with ranges that
// overlap or touch merged. At each position the keywords are tried in list
// order and only the first that occurs there counts. With a non-zero
// `limit` the scan stops right after the occurrence that makes their number
// exceed the limit, and `truncated` is set (it is never cleared). An empty
// keyword list or text gives nothing and leaves `truncated` alone.
std::vector<HitRange> find_keyword_hits(const std::vector<KeywordChars>& keywords, std::u32string_view text,
                                        size_t limit, bool& truncated);
// The same over UTF-8 text (bytes that are not UTF-8 count as one U+FFFD
// per ill-formed part).
std::vector<HitRange> find_keyword_hits(const std::vector<KeywordChars>& keywords, std::string_view text,
                                        size_t limit, bool& truncated);

}  // namespace nimbat::docview
