// Whole-file reads of the documents being extracted.
//
// Only regular files are read: the path is examined before it is opened and
// the opened descriptor again (O_NONBLOCK, so a FIFO that slipped in between
// cannot block the open), which keeps a FIFO, a socket or a device in an
// indexed folder from hanging or feeding an extraction forever. Files above
// kMaxFileBytes are refused before anything is read.
//
// No shared state; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "engine/common/io_error.h"
#include "engine/common/result.h"
#include "src/zhextractor/extraction_error.h"
#include "src/zhextractor/limits.h"

namespace nimbat::zhextractor {

struct FileReadError {
  // The file is larger than the limit; `io` is then unused.
  bool too_large = false;
  quillon::IoError io{quillon::IoErrorKind::kOther, ""};
};

// An open regular file: the descriptor is closed on destruction.
class RegularFile {
 public:
  static quillon::Result<RegularFile, FileReadError> open(const std::filesystem::path& path, uint64_t limit);
  RegularFile(RegularFile&& other) noexcept : fd_(other.fd_), size_(other.size_) { other.fd_ = -1; }
  RegularFile& operator=(RegularFile&&) = delete;
  ~RegularFile();

  int fd() const { return fd_; }
  uint64_t size() const { return size_; }
  // The whole file from its start (it may have changed size since opening).
  quillon::Result<std::string, FileReadError> read_all(uint64_t limit) const;

 private:
  RegularFile(int fd, uint64_t size) : fd_(fd), size_(size) {}
  int fd_;
  uint64_t size_;
};

quillon::Result<std::string, FileReadError> read_regular_file(const std::filesystem::path& path,
                                                              uint64_t limit = kMaxFileBytes);

// The error for a file above the size limit.
ExtractionError too_large_error(uint64_t limit);
// The error of a reader that names the file system's failure as its display
// text ("No such file or directory (os error 2)").
ExtractionError file_system_error(const FileReadError& error, uint64_t limit);

}  // namespace nimbat::zhextractor
