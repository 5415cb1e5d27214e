// Helpers of the sorted-string-table tests: tables written into memory.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/ownedbytes/owned_bytes.h"
#include "engine/directory/write_ptr.h"

namespace quillon::sstable_testing {

// A WritePtr into a vector the test keeps.
struct MemorySink {
  std::shared_ptr<std::vector<uint8_t>> bytes = std::make_shared<std::vector<uint8_t>>();
  WritePtr write_ptr() const { return WritePtr(std::make_unique<VecWriter>(bytes)); }
};

inline std::vector<uint8_t> to_vec(std::string_view s) { return {s.begin(), s.end()}; }
inline std::string to_str(std::span<const uint8_t> b) { return {b.begin(), b.end()}; }

inline FileSlice slice_of(const std::vector<uint8_t>& bytes) {
  return FileSlice::from_bytes(OwnedBytes::from_vec(bytes));
}

// Writes the keys (sorted, distinct) into a void table.
template <class Writer>
std::vector<uint8_t> write_table(const std::vector<std::string>& keys) {
  MemorySink sink;
  Writer w(sink.write_ptr());
  for (const auto& k : keys) {
    auto r = w.insert(k);
    if (!r.ok()) return {};
  }
  auto out = std::move(w).finish();
  if (!out.ok()) return {};
  return *sink.bytes;
}

}  // namespace quillon::sstable_testing
