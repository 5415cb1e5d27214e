// libFuzzer target: arbitrary bytes opened as a ".fast" file and read the way
// a search reads it, by the code path of columnar_fuzz_check.h.
#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/columnar/columnar_fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quillon::check_columnar_input(std::span<const uint8_t>(data, size));
  return 0;
}
