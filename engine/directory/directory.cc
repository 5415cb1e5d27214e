/*
 * Implements the move and release of lock handles, plus the default behaviour that directories
 * share: opening a slice through a file handle, reporting damage, and cloning a forwarding
 * wrapper.
 */
#include "engine/directory/directory.h"

#include <unistd.h>

#include <utility>

namespace quillon {

// Leaves -1 in the source, so that only one object closes the descriptor.
DirectoryLock::DirectoryLock(DirectoryLock&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

DirectoryLock& DirectoryLock::operator=(DirectoryLock&& other) noexcept {
  if (this != &other) {
    // Releases the lock held so far before taking over the other one.
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

DirectoryLock::~DirectoryLock() {
  if (fd_ >= 0) ::close(fd_);
}

Result<FileSlice, OpenReadError> Directory::open_read(const std::filesystem::path& path) const {
  auto handle = get_file_handle(path);
  if (!handle.ok()) return std::move(handle).error();
  return FileSlice(std::move(handle).value());
}

std::optional<DataCorruption> cut_short_damage(const Directory& directory) {
  const std::vector<std::filesystem::path> damaged = directory.damaged_files();
  if (damaged.empty()) return std::nullopt;
  return DataCorruption(damaged.front(), std::string(kCutShortComment));
}

std::unique_ptr<Directory> ForwardingDirectory::box_clone() const {
  // The clone is a plain ForwardingDirectory, so a subclass's overrides are lost unless it
  // overrides this too.
  return std::make_unique<ForwardingDirectory>(inner_->box_clone());
}

}  // namespace quillon
