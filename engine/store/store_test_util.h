// Helpers of the document-store tests: stores written into memory, and an
// output that fails on demand.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/common/panic.h"
#include "engine/ownedbytes/owned_bytes.h"
#include "engine/directory/write_ptr.h"
#include "engine/store/store_reader.h"
#include "engine/store/store_writer.h"

namespace quillon::store_testing {

struct MemoryFile {
  std::shared_ptr<std::vector<uint8_t>> bytes = std::make_shared<std::vector<uint8_t>>();
  WritePtr write_ptr() const { return WritePtr(std::make_unique<VecWriter>(bytes)); }
  FileSlice slice() const { return FileSlice::from_bytes(OwnedBytes::from_vec(*bytes)); }
};

// Accepts `budget` bytes, then fails every write (or panics, to stand for a
// compressor that breaks an invariant).
class FailingWriter final : public TerminatingWrite {
 public:
  FailingWriter(size_t budget, bool panics) : budget_(budget), panics_(panics) {}
  Result<size_t, IoError> write(std::span<const uint8_t> bytes) override {
    if (bytes.size() > budget_) {
      if (panics_) panic("disk exploded");
      return IoError(IoErrorKind::kOther, "No space left on device");
    }
    budget_ -= bytes.size();
    return bytes.size();
  }
  Result<void, IoError> flush() override { return {}; }
  Result<void, IoError> terminate_ref() override { return {}; }

 private:
  size_t budget_;
  bool panics_;
};

// Document i of the tests: recognisable bytes of `len` bytes.
inline std::vector<uint8_t> doc_bytes(uint32_t i, size_t len) {
  std::vector<uint8_t> out(len);
  for (size_t k = 0; k < len; ++k) out[k] = static_cast<uint8_t>((i * 31 + k * 7) ^ (k >> 8));
  return out;
}

// A store of `lens.size()` documents (document i of lens[i] bytes).
inline MemoryFile write_store(const std::vector<size_t>& lens, Compressor compressor = Compressor::kLz4,
                              size_t block_size = 16384, bool thread = false) {
  MemoryFile file;
  auto w = StoreWriter::create(file.write_ptr(), compressor, block_size, thread);
  if (!w.ok()) panic("store writer did not start");
  for (uint32_t i = 0; i < lens.size(); ++i) {
    if (!w->append_doc_bytes(doc_bytes(i, lens[i])).ok()) panic("append failed");
  }
  if (!std::move(*w).close().ok()) panic("close failed");
  return file;
}

inline std::vector<size_t> same_lens(size_t n, size_t len) { return std::vector<size_t>(n, len); }

inline std::vector<Checkpoint> all_checkpoints(const StoreReader& reader) {
  std::vector<Checkpoint> out;
  SkipIndexIterator it = reader.checkpoints();
  while (true) {
    auto c = it.next();
    if (!c.ok() || !*c) break;
    out.push_back(**c);
  }
  return out;
}

inline std::string io_message(const QuillonError& e) {
  return e.io_error() && *e.io_error() ? (*e.io_error())->message() : "<" + e.to_string() + ">";
}

}  // namespace quillon::store_testing
