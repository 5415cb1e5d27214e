// The write side shared by the whole engine.
//
// - TerminatingWrite: a byte writer that must be finished explicitly with
//   terminate_ref(). SafeFileWriter (a new file; terminate = fsync) and
//   FooterProxy (appends the common footer) implement it.
// - WritePtr: what Directory::open_write returns: an 8,192-byte buffer over a
//   boxed TerminatingWrite. A file is complete only after terminate(); a
//   WritePtr destroyed without it writes out its buffer but nothing more.
//
// Thread safety: a writer belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "engine/common/io_error.h"
#include "engine/common/result.h"

namespace quillon {

class TerminatingWrite {
 public:
  virtual ~TerminatingWrite() = default;
  // Writes some of `bytes`; returns how many were accepted (0 < n <= size
  // for a non-empty input, unless an error is returned).
  virtual Result<size_t, IoError> write(std::span<const uint8_t> bytes) = 0;
  virtual Result<void, IoError> flush() = 0;
  // Finishes the file. Writing after it is a broken invariant.
  virtual Result<void, IoError> terminate_ref() = 0;

  // Writes only the first non-empty buffer.
  Result<size_t, IoError> write_vectored(std::span<const std::span<const uint8_t>> buffers);
  bool is_write_vectored() const { return false; }
  // Repeats write() until everything is accepted, retrying interrupted calls.
  Result<void, IoError> write_all(std::span<const uint8_t> bytes);
  Result<void, IoError> write_all(std::string_view bytes) {
    return write_all(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  }
  Result<void, IoError> write_all_vectored(std::span<const std::span<const uint8_t>> buffers);
};

class WritePtr {
 public:
  static constexpr size_t kBufferSize = 8192;

  explicit WritePtr(std::unique_ptr<TerminatingWrite> inner);
  WritePtr(WritePtr&&) noexcept = default;
  WritePtr& operator=(WritePtr&&) noexcept = default;
  // Writes out the buffered bytes (errors are lost: call terminate()).
  ~WritePtr();

  Result<void, IoError> write_all(std::span<const uint8_t> bytes);
  Result<void, IoError> write_all(std::string_view bytes) {
    return write_all(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  }
  // Writes out the buffer and flushes the inner writer.
  Result<void, IoError> flush();
  // Writes out the buffer, flushes, then terminates the inner writer.
  Result<void, IoError> terminate();

  // Writes out the buffer and hands over the inner writer.
  Result<std::unique_ptr<TerminatingWrite>, IoError> into_inner();
  size_t buffered() const { return buffer_.size(); }

 private:
  Result<void, IoError> flush_buffer();

  std::unique_ptr<TerminatingWrite> inner_;
  std::vector<uint8_t> buffer_;
};

// A TerminatingWrite into memory; terminate_ref() only marks it finished.
// Useful wherever a format is built before it is written, and in tests.
class VecWriter final : public TerminatingWrite {
 public:
  explicit VecWriter(std::shared_ptr<std::vector<uint8_t>> out) : out_(std::move(out)) {}
  Result<size_t, IoError> write(std::span<const uint8_t> bytes) override;
  Result<void, IoError> flush() override { return {}; }
  Result<void, IoError> terminate_ref() override;
  bool terminated() const { return terminated_; }

 private:
  std::shared_ptr<std::vector<uint8_t>> out_;
  bool terminated_ = false;
};

}  // namespace quillon
