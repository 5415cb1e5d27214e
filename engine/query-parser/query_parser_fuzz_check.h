// The one code path arbitrary bytes take through the query parser and the
// queries it builds, shared by the libFuzzer target and the test that
// replays the fuzz corpus.
//
// The text is parsed against a schema with a field of every kind (regular
// expressions allowed, fuzzy terms on one field, a boosted field) and, when
// it parses, searched in a small index of two segments written once per
// process. Besides memory safety it checks properties that must hold for
// any input, and aborts the process when one fails:
//   - leading white space changes nothing but a syntax error's text;
//   - an error's text starts with the text of its kind;
//   - the query's copy has the same debug text;
//   - a search either fails or agrees with itself: the count equals the
//     number of documents the document-set collector gathers, and the best
//     hits are at most that many.
#pragma once

#include <string_view>

namespace quillon::query_parser {

void check_query_parser_input(std::string_view text);

}  // namespace quillon::query_parser
