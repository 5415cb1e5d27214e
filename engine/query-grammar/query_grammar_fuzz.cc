// libFuzzer target: arbitrary bytes as a typed query, by the code path of
// query_grammar_fuzz_check.h.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/query-grammar/query_grammar_fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quillon::query_grammar::check_query_input(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
