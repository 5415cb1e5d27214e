// OwnedBytes, FileHandle and FileSlice: how the engine reads.
//
// - FileHandle: random access to the bytes of one file; immutable, shared by
//   reference count, usable from any thread.
// - OwnedBytes: a view of bytes that keeps their owner (a memory map or a heap
//   buffer) alive; copying copies a pointer, a length and a reference.
// - FileSlice: a shared FileHandle plus a byte range; cutting never copies.
//
// Range violations are broken invariants of the caller and panic with fixed
// messages; the only recoverable failure is an I/O error of the handle.
//
// Thread safety: all three are immutable after construction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/common/error.h"
#include "engine/common/io_error.h"
#include "engine/common/result.h"

namespace quillon {

class OwnedBytes;

class FileHandle {
 public:
  virtual ~FileHandle() = default;
  virtual size_t len() const = 0;
  bool is_empty() const { return len() == 0; }
  // Describes the handle inside the record form of a FileSlice.
  virtual std::string debug_string() const = 0;
  // The bytes [from, to).
  virtual Result<OwnedBytes, IoError> read_bytes(size_t from, size_t to) const = 0;
  // The asynchronous form of read_bytes. Nothing here awaits reads
  // concurrently, so it completes at once.
  virtual Result<OwnedBytes, IoError> read_bytes_async(size_t from, size_t to) const;
};

using SharedFileHandle = std::shared_ptr<const FileHandle>;

class OwnedBytes final : public FileHandle {
 public:
  // Empty bytes.
  OwnedBytes() = default;
  // A view of [data, data + len) kept valid by `owner`.
  OwnedBytes(const uint8_t* data, size_t len, std::shared_ptr<const void> owner)
      : data_(data), len_(len), owner_(std::move(owner)) {}
  // Takes ownership of a heap buffer.
  static OwnedBytes from_vec(std::vector<uint8_t> bytes);
  static OwnedBytes from_string(std::string_view bytes);
  static OwnedBytes empty() { return OwnedBytes(); }

  const uint8_t* data() const { return data_; }
  size_t len() const override { return len_; }
  size_t size() const { return len_; }
  bool empty_view() const { return len_ == 0; }
  std::string_view as_string_view() const {
    return {reinterpret_cast<const char*>(data_), len_};
  }
  const uint8_t* begin() const { return data_; }
  const uint8_t* end() const { return data_ + len_; }
  uint8_t operator[](size_t i) const { return data_[i]; }

  // The view [from, to); panics unless from <= to <= len.
  OwnedBytes slice(size_t from, size_t to) const;
  // The first k bytes and the rest; panics with "mid > len" when k > len.
  std::pair<OwnedBytes, OwnedBytes> split(size_t k) const;
  // Drops the first k bytes; panics with "mid > len" when k > len.
  void advance(size_t k);

  // Reads from the front, advancing the view. Too few bytes give the
  // unexpected-end error "failed to fill whole buffer" and empty the view.
  Result<uint8_t, IoError> read_u8();
  Result<uint32_t, IoError> read_u32_le();
  Result<uint64_t, IoError> read_u64_le();

  // "OwnedBytes([1, 2, 3], len=3)", at most the first 10 bytes listed.
  std::string debug_string() const override;
  Result<OwnedBytes, IoError> read_bytes(size_t from, size_t to) const override;

  friend bool operator==(const OwnedBytes& a, const OwnedBytes& b) {
    return a.as_string_view() == b.as_string_view();
  }

 private:
  const uint8_t* data_ = nullptr;
  size_t len_ = 0;
  std::shared_ptr<const void> owner_;
};

class FileSlice final : public FileHandle {
 public:
  // The whole file.
  explicit FileSlice(SharedFileHandle handle);
  FileSlice(SharedFileHandle handle, size_t start, size_t end);
  static FileSlice empty();
  // A slice over bytes held in memory.
  static FileSlice from_bytes(OwnedBytes bytes);

  size_t len() const override { return end_ >= start_ ? end_ - start_ : 0; }
  size_t num_bytes() const { return len(); }
  bool is_empty_slice() const { return start_ >= end_; }

  // The sub-slice [from, to) relative to this slice. Panics, in this order:
  // "assertion failed: start <= orig_range.end",
  // "assertion failed: end >= start", "assertion failed: end <= orig_range.end".
  FileSlice slice(size_t from, size_t to) const;
  FileSlice slice_to(size_t k) const { return slice(0, k); }
  FileSlice slice_from(size_t k) const { return slice(k, len()); }
  std::pair<FileSlice, FileSlice> split(size_t k) const;

  // All bytes of the slice.
  Result<OwnedBytes> read_bytes() const;
  // The relative range [from, to); panics with "end of requested range
  // exceeds the fileslice length (to > len)" when to > len.
  Result<OwnedBytes, IoError> read_bytes_slice(size_t from, size_t to) const;

  Result<OwnedBytes, IoError> read_bytes(size_t from, size_t to) const override {
    return read_bytes_slice(from, to);
  }
  Result<OwnedBytes, IoError> read_bytes_async(size_t from, size_t to) const override;
  // "FileSlice(<handle>, start..end)".
  std::string debug_string() const override;

  const SharedFileHandle& handle() const { return handle_; }
  size_t start() const { return start_; }
  size_t end() const { return end_; }

 private:
  SharedFileHandle handle_;
  size_t start_ = 0;
  size_t end_ = 0;
};

}  // namespace quillon
