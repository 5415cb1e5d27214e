// Directory: the engine's only way to reach the files of one index folder.
//
// Component `directory` owns: the Directory interface and its forwarding base,
// MmapDirectory (memory-mapped reads, buffered writes, atomic replacement),
// lock files, the "meta.json" watcher, the common file footer, composite files
// and ManagedDirectory. It may include engine/common, engine/json (the
// footer and ".managed.json" are read and written through it),
// engine/ownedbytes and engine/future_result, nothing above them.
//
// Paths handed to a Directory are relative to its folder ("meta.json", a
// segment file name).
//
// Thread safety: a Directory is used from many threads at once; every
// operation may be called concurrently. Clones made by box_clone() share all
// state with the original.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/error.h"
#include "engine/common/io_error.h"
#include "engine/common/result.h"
#include "engine/ownedbytes/owned_bytes.h"
#include "engine/directory/write_ptr.h"

namespace quillon {

// A lock-file description.
struct Lock {
  std::filesystem::path filepath;  // relative to the index folder
  bool is_blocking;                // wait until free, or fail at once
};

// The two lock files. A reader's reload runs on a thread of its own that
// may still be taking META_LOCK while the process exits, so neither
// description is ever destroyed.
// Held by the index writer for its whole life; fails at once when taken.
inline const Lock& INDEX_WRITER_LOCK = *new Lock{".quillon-writer.lock", false};
// Held briefly, waiting, by readers loading "meta.json" and by the collector.
inline const Lock& META_LOCK = *new Lock{".quillon-meta.lock", true};

// A held lock. Destroying it closes the lock file, which releases the lock;
// the file stays in the folder.
class DirectoryLock {
 public:
  DirectoryLock() = default;
  DirectoryLock(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  DirectoryLock(DirectoryLock&& other) noexcept;
  DirectoryLock& operator=(DirectoryLock&& other) noexcept;
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;
  ~DirectoryLock();

  const std::filesystem::path& path() const { return path_; }
  bool held() const { return fd_ >= 0; }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

// A callback run on a "watch-callbacks" thread after "meta.json" changes.
using WatchCallback = std::function<void()>;

// Keeps one registered callback alive; destroying the last handle
// unregisters it (lazily, at the next broadcast).
class WatchHandle {
 public:
  WatchHandle() = default;
  explicit WatchHandle(std::shared_ptr<const WatchCallback> callback) : callback_(std::move(callback)) {}
  // A handle that keeps nothing registered.
  static WatchHandle empty() { return WatchHandle(); }

 private:
  std::shared_ptr<const WatchCallback> callback_;
};

inline const std::filesystem::path META_FILEPATH{"meta.json"};
inline const std::filesystem::path MANAGED_FILEPATH{".managed.json"};

class Directory {
 public:
  virtual ~Directory() = default;

  // A new boxed Directory sharing this one's state.
  virtual std::unique_ptr<Directory> box_clone() const = 0;
  // Debug text.
  virtual std::string fmt() const = 0;
  // A shared handle over the whole file.
  virtual Result<SharedFileHandle, OpenReadError> get_file_handle(const std::filesystem::path& path) const = 0;
  // A FileSlice over the whole file; by default through get_file_handle.
  virtual Result<FileSlice, OpenReadError> open_read(const std::filesystem::path& path) const;
  // Removes the file (named `delete` elsewhere; a keyword here).
  virtual Result<void, DeleteError> delete_file(const std::filesystem::path& path) const = 0;
  virtual Result<bool, OpenReadError> exists(const std::filesystem::path& path) const = 0;
  // Creates a new file; fails with FileAlreadyExists when it exists.
  virtual Result<WritePtr, OpenWriteError> open_write(const std::filesystem::path& path) = 0;
  virtual Result<std::vector<uint8_t>, OpenReadError> atomic_read(const std::filesystem::path& path) const = 0;
  // Replaces the file so readers see the old or the new content, never a mix.
  virtual Result<void, IoError> atomic_write(const std::filesystem::path& path,
                                             std::span<const uint8_t> bytes) = 0;
  virtual Result<void, IoError> sync_directory() const = 0;
  // Removes the temporary files atomic_write leaves behind when the process
  // dies between creating and renaming one. Only the holder of the writer
  // lock may call it: nobody else writes atomically into an index folder.
  virtual Result<void, IoError> remove_temporary_files() const { return {}; }
  virtual Result<DirectoryLock, LockError> acquire_lock(const Lock& lock) const = 0;
  // Runs `callback` after each change of "meta.json" while the handle lives.
  virtual Result<WatchHandle> watch(WatchCallback callback) = 0;
  // The files that were cut short while open, so that reads met zeros where
  // their bytes had been (only a directory that maps files can tell; none
  // by default). A reader asks after its reads: zeros may decode without an
  // error.
  virtual std::vector<std::filesystem::path> damaged_files() const { return {}; }
};

// The comment of the DataCorruption that names a file cut short under its
// reader.
inline constexpr std::string_view kCutShortComment =
    "The file was cut short while it was read; its lost bytes were read as zeros";

// DataCorruption naming the first of the directory's damaged_files(), if
// any: what a reader reports when the files it read were cut short under
// it.
std::optional<DataCorruption> cut_short_damage(const Directory& directory);

// Forwards every operation to an inner Directory, so a wrapper (a test double
// injecting faults, say) overrides only the calls it cares about.
class ForwardingDirectory : public Directory {
 public:
  explicit ForwardingDirectory(std::unique_ptr<Directory> inner) : inner_(std::move(inner)) {}

  std::unique_ptr<Directory> box_clone() const override;
  std::string fmt() const override { return inner_->fmt(); }
  Result<SharedFileHandle, OpenReadError> get_file_handle(const std::filesystem::path& path) const override {
    return inner_->get_file_handle(path);
  }
  Result<FileSlice, OpenReadError> open_read(const std::filesystem::path& path) const override {
    return inner_->open_read(path);
  }
  Result<void, DeleteError> delete_file(const std::filesystem::path& path) const override {
    return inner_->delete_file(path);
  }
  Result<bool, OpenReadError> exists(const std::filesystem::path& path) const override {
    return inner_->exists(path);
  }
  Result<WritePtr, OpenWriteError> open_write(const std::filesystem::path& path) override {
    return inner_->open_write(path);
  }
  Result<std::vector<uint8_t>, OpenReadError> atomic_read(const std::filesystem::path& path) const override {
    return inner_->atomic_read(path);
  }
  Result<void, IoError> atomic_write(const std::filesystem::path& path, std::span<const uint8_t> bytes) override {
    return inner_->atomic_write(path, bytes);
  }
  Result<void, IoError> sync_directory() const override { return inner_->sync_directory(); }
  Result<void, IoError> remove_temporary_files() const override { return inner_->remove_temporary_files(); }
  Result<DirectoryLock, LockError> acquire_lock(const Lock& lock) const override {
    return inner_->acquire_lock(lock);
  }
  Result<WatchHandle> watch(WatchCallback callback) override { return inner_->watch(std::move(callback)); }
  std::vector<std::filesystem::path> damaged_files() const override { return inner_->damaged_files(); }

 protected:
  Directory& inner() const { return *inner_; }

 private:
  std::unique_ptr<Directory> inner_;
};

}  // namespace quillon
