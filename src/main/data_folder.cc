#include "src/main/data_folder.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>
#include <vector>

#include "engine/common/io_error.h"
#include "engine/common/text_forms.h"
#include "src/main/file_io.h"
#include "src/main/logging.h"

namespace nimbat::main {

namespace {

std::string os_error_text(int code) { return quillon::IoError::from_os(code).to_string(); }

// Takes the group's and the others' rights off one entry; links stay as
// they are (their own mode means nothing).
void tighten(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  if (S_ISLNK(st.st_mode) || (st.st_mode & 077) == 0) return;
  if (::chmod(path.c_str(), st.st_mode & 07700) != 0) {
    logging::warn(logging::kTargetMain, "无法收紧 {} 的访问权限: {}", quillon::path_plain(path), os_error_text(errno));
  }
}

}  // namespace

DataFolderLock::DataFolderLock(DataFolderLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

DataFolderLock& DataFolderLock::operator=(DataFolderLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

DataFolderLock::~DataFolderLock() {
  if (fd_ >= 0) ::close(fd_);
}

quillon::Result<void, std::string> create_private_dirs(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path at = dir; !at.empty(); at = at.parent_path()) {
    struct stat st {};
    if (::stat(at.c_str(), &st) == 0) break;
    missing.push_back(at);
    if (at == at.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), kPrivateDirMode) != 0) {
      // Made meanwhile by someone else: theirs to keep as it is.
      if (errno == EEXIST) continue;
      return quillon::Err(os_error_text(errno));
    }
    // The umask could have taken the owner's own rights.
    ::chmod(it->c_str(), kPrivateDirMode);
  }
  return {};
}

quillon::Result<DataFolderLock, DataFolderRefusal> lock_data_folder(const std::filesystem::path& data_dir) {
  if (auto created = create_private_dirs(data_dir); !created.ok()) {
    return quillon::Err(DataFolderRefusal{false, created.error()});
  }
  const std::filesystem::path path = data_dir / kInstanceLockFile;
  int fd;
  do {
    // Close-on-exec: a helper program started later must not carry the
    // lock past this program's end.
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kPrivateFileMode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return quillon::Err(DataFolderRefusal{false, os_error_text(errno)});
  DataFolderLock lock(fd);
  int locked;
  do {
    locked = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    const int code = errno;
    return quillon::Err(DataFolderRefusal{code == EWOULDBLOCK, os_error_text(code)});
  }
  return lock;
}

void make_private(const std::filesystem::path& root) {
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) return;
  tighten(root);
  if (!S_ISDIR(st.st_mode)) return;
  std::error_code ec;
  // Links to folders are not followed: only what lies in the folder itself
  // is the program's.
  for (std::filesystem::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    tighten(it->path());
  }
  if (ec) logging::warn(logging::kTargetMain, "无法遍历 {}: {}", quillon::path_plain(root), ec.message());
}

void make_log_folder_private(const std::filesystem::path& dir) {
  tighten(dir);
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_regular_file(type_ec) && !it->is_symlink(type_ec)) tighten(it->path());
  }
}

}  // namespace nimbat::main
