// libFuzzer target: arbitrary bytes through the JSON reader, by the code
// path of json_fuzz_check.h.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/json/json_fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quillon::check_json_input(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
