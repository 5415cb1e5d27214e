// libFuzzer target: arbitrary bytes through the path of check_xml_input
// (zhextractor_fuzz_check.h).
#include <cstddef>
#include <cstdint>
#include <span>

#include "src/zhextractor/zhextractor_fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nimbat::zhextractor::check_xml_input(std::span<const uint8_t>(data, size));
  return 0;
}
