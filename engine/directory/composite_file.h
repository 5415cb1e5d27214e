// Composite files: one independent section per (field, idx), back to back,
// followed by a table of where each section starts.
//
// Layout (before the common footer, which the managed directory adds and
// strips):
//   sections, in the order they were started, no padding;
//   table: VInt n, then n entries of (VInt start-offset delta from the
//          previous entry's start, u32 LE field, VInt idx);
//   u32 LE: the length of the table in bytes.
// Section k runs from its start to the next entry's start; the last one ends
// where the table begins.
//
// Thread safety: a CompositeWrite belongs to one writer thread; a
// CompositeFile is immutable and may be shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/common/error.h"
#include "engine/common/io_error.h"
#include "engine/common/result.h"
#include "engine/ownedbytes/owned_bytes.h"
#include "engine/directory/write_ptr.h"

namespace quillon {

// The key of a section: a field id and an index within the field (0 for
// files with one section per field).
struct FileAddr {
  uint32_t field = 0;
  uint64_t idx = 0;

  friend bool operator==(const FileAddr&, const FileAddr&) = default;
};

struct FileAddrHash {
  size_t operator()(const FileAddr& addr) const noexcept {
    return std::hash<uint64_t>()(addr.idx * 0x9E3779B97F4A7C15ull ^ addr.field);
  }
};

// A WritePtr that counts the bytes written through it; section writers take
// their offsets (postings, positions) from that count.
class CountingWriter {
 public:
  explicit CountingWriter(WritePtr inner) : inner_(std::move(inner)) {}

  Result<void, IoError> write_all(std::span<const uint8_t> bytes);
  Result<void, IoError> write_all(std::string_view bytes) {
    return write_all(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  }
  Result<void, IoError> flush() { return inner_.flush(); }
  // Bytes written successfully so far.
  uint64_t written_bytes() const { return written_bytes_; }

  WritePtr& inner() { return inner_; }

 private:
  WritePtr inner_;
  uint64_t written_bytes_ = 0;
};

class CompositeWrite {
 public:
  // A writer with no section, at offset 0.
  static CompositeWrite wrap(WritePtr write) { return CompositeWrite(std::move(write)); }

  // Starts section (field, idx) at the current offset and returns the writer
  // of its bytes. Starting a section twice is a broken invariant (panic).
  CountingWriter& for_field_with_idx(uint32_t field, uint64_t idx);
  CountingWriter& for_field(uint32_t field) { return for_field_with_idx(field, 0); }
  // Starts section (field, 0), writes `bytes` and flushes.
  Result<void, IoError> write_field_section(uint32_t field, std::span<const uint8_t> bytes);
  // Writes the table and its length, flushes and terminates the WritePtr
  // (which completes the file). Nothing may be written afterwards.
  Result<void, IoError> close();

 private:
  explicit CompositeWrite(WritePtr write) : write_(std::move(write)) {}
  void start_section(FileAddr addr);

  CountingWriter write_;
  std::vector<std::pair<FileAddr, uint64_t>> offsets_;
};

class CompositeFile {
 public:
  // Reads the table at the end of `data`. A read failure, a table that ends
  // inside a VInt or a tail shorter than 4 bytes is IoError; a table whose
  // stated length or offsets do not fit the slice is DataCorruption.
  static Result<CompositeFile> open(const FileSlice& data);
  // No section, over an empty slice.
  static CompositeFile empty();

  // The section (field, idx), sharing the file's handle; nothing when the
  // table has no such section.
  std::optional<FileSlice> open_read_with_idx(uint32_t field, uint64_t idx) const;
  std::optional<FileSlice> open_read(uint32_t field) const { return open_read_with_idx(field, 0); }

 private:
  using Ranges = std::unordered_map<FileAddr, std::pair<size_t, size_t>, FileAddrHash>;
  CompositeFile(FileSlice data, Ranges offsets_index)
      : data_(std::move(data)), offsets_index_(std::move(offsets_index)) {}

  // The section area: everything before the table.
  FileSlice data_;
  Ranges offsets_index_;
};

}  // namespace quillon
