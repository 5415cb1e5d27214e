// Reading the entries of a zip archive held in memory.
//
// The central directory is walked here (zip64 included) because its order
// is part of the result: presentations take their slides in the order in
// which the central directory lists them. Entry data is decompressed by the
// platform's libraries: stored, Deflate (zlib), bzip2 (libbz2), LZMA and XZ
// (liblzma), zstd (libzstd), PPMd (libarchive) and Deflate64 (our own,
// deflate64.h: no library of the platform has it). Any other method, and
// encrypted entries, are reported as unsupported.
//
// Every offset and length is checked against the archive; a decompressed
// entry is bounded by its declared size and by kMaxEntryBytes, an entry whose
// declared size is absurd for its compressed size is refused, and the CRC-32
// of what was decompressed must match.
//
// Borrows the archive bytes; one archive per thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/result.h"

namespace nimbat::zhextractor {

struct ZipEntry {
  // The name as stored (UTF-8 when the archive says so, else raw bytes).
  std::string name;
  uint16_t flags = 0;
  uint16_t method = 0;
  uint32_t crc32 = 0;
  uint64_t compressed_size = 0;
  uint64_t uncompressed_size = 0;
  uint64_t local_header_offset = 0;
};

struct ZipError {
  enum class Kind : uint8_t { kInvalidArchive, kUnsupported, kNotFound, kTooLarge };
  Kind kind;
  std::string message;
};

// Compression methods, by their number in the zip format.
inline constexpr uint16_t kZipStored = 0;
inline constexpr uint16_t kZipDeflate = 8;
inline constexpr uint16_t kZipDeflate64 = 9;
inline constexpr uint16_t kZipBzip2 = 12;
inline constexpr uint16_t kZipLzma = 14;
inline constexpr uint16_t kZipZstd = 93;
inline constexpr uint16_t kZipXz = 95;
inline constexpr uint16_t kZipPpmd = 98;

class ZipArchive {
 public:
  // Reads the central directory.
  static quillon::Result<ZipArchive, ZipError> open(std::string_view bytes);

  // Entries in central-directory order.
  const std::vector<ZipEntry>& entries() const { return entries_; }
  // The first entry named exactly `name`.
  std::optional<size_t> find(std::string_view name) const;

  // Checks that the local header of entry `index` is where the central
  // directory says and that its data lies inside the archive.
  quillon::Result<void, ZipError> check_local_header(size_t index) const;
  // The decompressed content of entry `index`. Also counts what this archive
  // has decompressed so far against kMaxArchiveInflatedBytes.
  quillon::Result<std::string, ZipError> read(size_t index);
  // The content of the entry named `name`; kNotFound when there is none.
  quillon::Result<std::string, ZipError> read(std::string_view name);

 private:
  explicit ZipArchive(std::string_view bytes) : bytes_(bytes) {}
  quillon::Result<std::string_view, ZipError> entry_data(size_t index) const;
  std::string_view bytes_;
  std::vector<ZipEntry> entries_;
  uint64_t inflated_ = 0;
};

// The display text of a zip failure.
std::string zip_error_text(const ZipError& error);

}  // namespace nimbat::zhextractor
