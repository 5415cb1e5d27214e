// libFuzzer target: arbitrary node bytes and addresses through the compact
// document decoder, by the code path of document_fuzz_check.h.
#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/document/document_fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quillon::check_compact_doc_input(std::span<const uint8_t>(data, size));
  return 0;
}
