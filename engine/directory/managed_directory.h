// ManagedDirectory: the Directory through which the engine uses every index
// folder. It wraps another Directory (an MmapDirectory) and adds:
//
// - the list ".managed.json" of every file the engine created in the folder
//   (names starting with "." are never listed), rewritten through
//   atomic_write each time a new name is registered;
// - the common footer behind every file written with open_write, verified
//   and cut off again by open_read;
// - garbage_collect, which deletes the listed files nobody uses any more.
//
// ".managed.json" is trusted only as far as it must be: a listed entry is
// kept (and so may be deleted) only when it is a plain file name of this
// folder — not empty, no path separator or NUL, not starting with "." (so
// never ".", "..", a lock file, a temporary file or the list itself). Any
// other entry is dropped when the list is loaded and never deleted.
//
// Thread safety: every operation may be called from any thread. Copies share
// one MetaInformation behind a read/write lock: registration takes it for
// writing; the collector takes it for reading while it asks for the living
// files and chooses what to delete, then META_LOCK of the folder inside it,
// so readers holding META_LOCK never see their files vanish. A panic while
// the lock is held for writing poisons it, and every later use stops with a
// fixed message.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "engine/common/error.h"
#include "engine/common/io_error.h"
#include "engine/common/result.h"
#include "engine/common/thread_annotations.h"
#include "engine/directory/directory.h"
#include "engine/directory/write_ptr.h"

namespace quillon {

struct MetaInformation {
  // Relative paths of the files the engine created in the folder.
  std::set<std::filesystem::path> managed_paths;

  // "MetaInformation { managed_paths: {"a", "b"} }".
  std::string fmt() const;
};

struct GarbageCollectionResult {
  // Removed, or found already missing.
  std::vector<std::filesystem::path> deleted_files;
  // Refused by the folder; still managed, tried again next time.
  std::vector<std::filesystem::path> failed_to_delete_files;
};

// Returns the relative paths still in use.
using LivingFilesFn = std::function<std::set<std::filesystem::path>()>;

class ManagedDirectory final : public Directory {
 public:
  // Loads ".managed.json" through `directory` (none yet: an empty list).
  // A list that cannot be parsed is DataCorruption; one that cannot be read
  // is OpenReadError (or IncompatibleIndex).
  static Result<ManagedDirectory> wrap(std::unique_ptr<Directory> directory);

  // A copy clones the wrapped directory and shares the list.
  ManagedDirectory(const ManagedDirectory& other);
  ManagedDirectory& operator=(const ManagedDirectory& other);
  ManagedDirectory(ManagedDirectory&&) noexcept = default;
  ManagedDirectory& operator=(ManagedDirectory&&) noexcept = default;

  // Records `path` in ".managed.json" unless it starts with "." or is
  // already there. On a failed rewrite the path stays in memory and is
  // written with the next successful one.
  Result<void, IoError> register_file_as_managed(const std::filesystem::path& path);

  // Deletes every managed file that `get_living_files` (called once, while
  // the list's read lock and META_LOCK are held) does not name.
  Result<GarbageCollectionResult> garbage_collect(const LivingFilesFn& get_living_files);

  std::unique_ptr<Directory> box_clone() const override;
  // "ManagedDirectory { directory: ..., meta_informations: ... }".
  std::string fmt() const override;
  // Reads the whole file and compares the CRC-32 of its body with the one
  // its footer records: DataCorruption naming the file when they differ or
  // when the file was cut short while it was read, the open_read errors
  // when the footer itself is damaged.
  Result<void> validate_checksum(const std::filesystem::path& path) const;

  // The body of the file (footer verified and removed).
  Result<SharedFileHandle, OpenReadError> get_file_handle(const std::filesystem::path& path) const override;
  Result<FileSlice, OpenReadError> open_read(const std::filesystem::path& path) const override;
  // The path stays managed; a later collection forgets it.
  Result<void, DeleteError> delete_file(const std::filesystem::path& path) const override;
  Result<bool, OpenReadError> exists(const std::filesystem::path& path) const override;
  // Registers the path first, then creates the file; terminating the writer
  // appends the footer.
  Result<WritePtr, OpenWriteError> open_write(const std::filesystem::path& path) override;
  Result<std::vector<uint8_t>, OpenReadError> atomic_read(const std::filesystem::path& path) const override;
  // Registers the path first; no footer.
  Result<void, IoError> atomic_write(const std::filesystem::path& path, std::span<const uint8_t> bytes) override;
  Result<void, IoError> sync_directory() const override;
  Result<void, IoError> remove_temporary_files() const override { return directory_->remove_temporary_files(); }
  Result<DirectoryLock, LockError> acquire_lock(const Lock& lock) const override;
  Result<WatchHandle> watch(WatchCallback callback) override;
  std::vector<std::filesystem::path> damaged_files() const override { return directory_->damaged_files(); }

 private:
  struct SharedMeta {
    mutable std::shared_mutex lock;
    MetaInformation info GUARDED_BY(lock);
    // Set when a panic left the write lock.
    std::atomic<bool> poisoned{false};
  };

  ManagedDirectory(std::unique_ptr<Directory> directory, std::shared_ptr<SharedMeta> meta)
      : directory_(std::move(directory)), meta_informations_(std::move(meta)) {}

  std::unique_ptr<Directory> directory_;
  std::shared_ptr<SharedMeta> meta_informations_;
};

}  // namespace quillon
