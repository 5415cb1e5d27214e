#include "engine/directory/lock_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace quillon {

Result<DirectoryLock, LockError> acquire_lock_file(const std::filesystem::path& folder, const Lock& lock,
                                                   mode_t file_mode) {
  const std::filesystem::path full_path = folder / lock.filepath;
  int fd;
  do {
    // Never O_TRUNC: the file may be held and locked by someone else.
    fd = ::open(full_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, file_mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return LockError::io_error(share(IoError::last_os_error()));

  // flock, not fcntl record locks: record locks belong to the process, so a
  // second taker in this process would be granted the lock and closing any
  // descriptor of the file would drop it.
  if (lock.is_blocking) {
    int rc;
    do {
      rc = ::flock(fd, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      const IoError error = IoError::last_os_error();
      ::close(fd);
      return LockError::io_error(share(error));
    }
  } else if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return LockError::lock_busy();
  }
  return DirectoryLock(lock.filepath, fd);
}

}  // namespace quillon
