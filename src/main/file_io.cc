#include "src/main/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <random>
#include <string>
#include <utility>

namespace nimbat {

using quillon::IoError;

namespace {

// The temporary file of a write of `path`, before its X are filled in.
std::string temporary_template(const std::filesystem::path& path) {
  return "." + path.filename().string() + ".tmp-XXXXXX";
}

// The template with its six X replaced by random letters and digits.
std::string fill_template(std::string name) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<size_t> pick(0, sizeof(kAlphabet) - 2);
  for (size_t i = name.size() - 6; i < name.size(); ++i) name[i] = kAlphabet[pick(rng)];
  return name;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

quillon::Result<AtomicFileWriter, IoError> AtomicFileWriter::create(const std::filesystem::path& path, mode_t mode) {
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  // A leading dot keeps the half-written file out of directory listings and
  // out of the folder watcher's way. Not mkstemp: its file is 0600 whatever
  // the file is meant to be, and open on exec.
  const std::string name_template = temporary_template(path);
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = (dir / fill_template(name_template)).string();
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST && errno != EINTR) return IoError::last_os_error();
  }
  if (fd < 0) return IoError::last_os_error();
  return AtomicFileWriter(path, std::move(tmp), fd);
}

AtomicFileWriter::AtomicFileWriter(AtomicFileWriter&& other) noexcept
    : path_(std::move(other.path_)), tmp_(std::move(other.tmp_)), fd_(std::exchange(other.fd_, -1)) {}

AtomicFileWriter::~AtomicFileWriter() { abandon(); }

void AtomicFileWriter::abandon() {
  if (fd_ < 0) return;
  ::close(fd_);
  ::unlink(tmp_.c_str());
  fd_ = -1;
}

quillon::Result<void, IoError> AtomicFileWriter::append(std::string_view bytes) {
  if (fd_ < 0) return IoError::from_os(EBADF);
  if (!write_all(fd_, bytes)) {
    const int code = errno;
    abandon();
    return IoError::from_os(code);
  }
  return {};
}

quillon::Result<void, IoError> AtomicFileWriter::commit() && {
  if (fd_ < 0) return IoError::from_os(EBADF);
  if (::fsync(fd_) != 0) {
    const int code = errno;
    abandon();
    return IoError::from_os(code);
  }
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) {
    const int code = errno;
    ::unlink(tmp_.c_str());
    return IoError::from_os(code);
  }
  if (::rename(tmp_.c_str(), path_.c_str()) != 0) {
    const int code = errno;
    ::unlink(tmp_.c_str());
    return IoError::from_os(code);
  }
  // Make the rename itself durable; a failure here does not undo it.
  std::filesystem::path dir = path_.parent_path();
  if (dir.empty()) dir = ".";
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

int open_private_for_append(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kPrivateFileMode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && (st.st_mode & 077) != 0) ::fchmod(fd, st.st_mode & 07700);
  return fd;
}

quillon::Result<void, IoError> write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                                                     mode_t mode) {
  QUILLON_TRY_ASSIGN(AtomicFileWriter writer, AtomicFileWriter::create(path, mode));
  QUILLON_TRY(writer.append(bytes));
  return std::move(writer).commit();
}

void remove_interrupted_writes(const std::filesystem::path& path) {
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  const std::string pattern = temporary_template(path);
  const std::string_view prefix = std::string_view(pattern).substr(0, pattern.size() - 6);
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() == pattern.size() && name.starts_with(prefix)) ::unlink(it->path().c_str());
  }
}

namespace {

// Reads `path` into one buffer made the file's size, plus a byte that finds
// its end: appending piece by piece would move the content each time the
// buffer grew. A file that grows meanwhile, or reports no size (those of
// /proc), is read on with the buffer grown by halves.
template <class Buffer>
quillon::Result<Buffer, IoError> read_into_buffer(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return IoError::last_os_error();
  struct stat st {};
  const size_t expected = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<size_t>(st.st_size) : 0;
  Buffer out;
  out.resize(expected + 1);
  size_t filled = 0;
  for (;;) {
    if (filled == out.size()) out.resize(filled + std::max<size_t>(filled / 2, 65536));
    const ssize_t n = ::read(fd, out.data() + filled, out.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      ::close(fd);
      return IoError::from_os(code);
    }
    if (n == 0) break;
    filled += static_cast<size_t>(n);
  }
  ::close(fd);
  out.resize(filled);
  return out;
}

}  // namespace

quillon::Result<std::string, IoError> read_whole_file(const std::filesystem::path& path) {
  return read_into_buffer<std::string>(path);
}

quillon::Result<FileBytes, IoError> read_file_bytes(const std::filesystem::path& path) {
  return read_into_buffer<FileBytes>(path);
}

std::optional<std::filesystem::path> xdg_base_dir(const char* xdg_variable, std::string_view home_relative) {
  // The XDG rules ignore a relative value.
  const char* xdg = std::getenv(xdg_variable);
  if (xdg && xdg[0] == '/') return std::filesystem::path(xdg);
  const char* home = std::getenv("HOME");
  if (home && home[0] != '\0') return std::filesystem::path(home) / home_relative;
  return std::nullopt;
}

}  // namespace nimbat
