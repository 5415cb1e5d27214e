#include "src/zhextractor/file_read.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace nimbat::zhextractor {

namespace {

FileReadError os_error(int code) { return FileReadError{false, quillon::IoError::from_os(code)}; }

FileReadError not_regular() {
  return FileReadError{false, quillon::IoError(quillon::IoErrorKind::kInvalidInput, "not a regular file")};
}

}  // namespace

quillon::Result<RegularFile, FileReadError> RegularFile::open(const std::filesystem::path& path, uint64_t limit) {
  // Looked at before opening: opening some devices has effects of its own.
  struct stat before {};
  if (::stat(path.c_str(), &before) != 0) return os_error(errno);
  if (!S_ISREG(before.st_mode)) return not_regular();
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return os_error(errno);
  RegularFile file(fd, 0);
  // The path may have been replaced between the two looks.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return os_error(errno);
  if (!S_ISREG(st.st_mode)) return not_regular();
  file.size_ = static_cast<uint64_t>(st.st_size);
  if (file.size_ > limit) return FileReadError{true, quillon::IoError(quillon::IoErrorKind::kOther, "")};
  return file;
}

RegularFile::~RegularFile() {
  if (fd_ >= 0) ::close(fd_);
}

quillon::Result<std::string, FileReadError> RegularFile::read_all(uint64_t limit) const {
  // Reads up to `length` bytes at file offset `at` into `into`; the bytes
  // read, 0 at the end of the file.
  auto read_at = [this](char* into, size_t length, uint64_t at) -> quillon::Result<size_t, FileReadError> {
    while (true) {
      const ssize_t n = ::pread(fd_, into, length, static_cast<off_t>(at));
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return os_error(errno);
    }
  };
  std::string out;
  out.resize(static_cast<size_t>(std::min<uint64_t>(size_, limit + 1)));
  size_t filled = 0;
  while (true) {
    if (filled == out.size()) {
      if (out.size() >= limit + 1) break;
      // Whether the file grew after fstat, asked through a small buffer: the
      // text of a file of the size it had is not doubled for nothing (a
      // large text would briefly take three times its size).
      char probe[4096];
      QUILLON_TRY_ASSIGN(const size_t more, read_at(probe, sizeof(probe), filled));
      if (more == 0) break;
      const uint64_t grown = std::min<uint64_t>(limit + 1, std::max<uint64_t>(out.size() * 2, 4096));
      out.append(probe, more);
      filled += more;
      out.resize(static_cast<size_t>(std::max<uint64_t>(grown, filled)));
      continue;
    }
    QUILLON_TRY_ASSIGN(const size_t n, read_at(out.data() + filled, out.size() - filled, filled));
    if (n == 0) break;
    filled += n;
  }
  out.resize(filled);
  if (filled > limit) return FileReadError{true, quillon::IoError(quillon::IoErrorKind::kOther, "")};
  return out;
}

quillon::Result<std::string, FileReadError> read_regular_file(const std::filesystem::path& path, uint64_t limit) {
  auto file = RegularFile::open(path, limit);
  if (!file.ok()) return std::move(file).error();
  return file->read_all(limit);
}

ExtractionError too_large_error(uint64_t limit) {
  const uint64_t mib = limit >> 20;
  return ExtractionError::bilingual(fmt::format("文件超过 {} MiB 的提取上限", mib),
                                    fmt::format("File exceeds the {} MiB extraction limit", mib));
}

ExtractionError file_system_error(const FileReadError& error, uint64_t limit) {
  if (error.too_large) return too_large_error(limit);
  return ExtractionError(error.io.to_string(), error.io.debug_string());
}

}  // namespace nimbat::zhextractor
