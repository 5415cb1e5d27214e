// libFuzzer target: arbitrary bytes as a typed query, parsed and searched by
// the code path of query_parser_fuzz_check.h.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/query-parser/query_parser_fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quillon::query_parser::check_query_parser_input(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
