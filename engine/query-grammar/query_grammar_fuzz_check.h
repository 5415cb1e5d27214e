// The one code path arbitrary bytes take through the query grammar, shared
// by the libFuzzer target and the test that replays the fuzz corpus, so a
// corpus file that once found a fault keeps exercising exactly what the
// fuzzer ran.
//
// Besides memory safety and bounded recursion it checks properties that must
// hold for any input, and aborts the process when one fails:
//   - leading white space changes nothing but the error's query text;
//   - a refusal is a "Syntax Error: " text holding the query;
//   - a tree equals its copy and hashes alike, its depth stays within what
//     the nesting limit allows, and the removal of repeated clauses gives
//     the same tree twice from the same input;
//   - after set_default_field no leaf is left without a field and no All
//     leaf remains.
#pragma once

#include <string_view>

namespace quillon::query_grammar {

void check_query_input(std::string_view text);

}  // namespace quillon::query_grammar
