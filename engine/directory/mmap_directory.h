// MmapDirectory: the Directory over a real folder.
//
// - Reads go through shared read-only memory maps of whole files. A map is
//   owned by an MmapArc, which the OwnedBytes views hold strongly and the
//   cache only weakly: a map lives exactly as long as some view of it, and
//   two readers of one file at the same time share one map. Empty files are
//   neither mapped nor cached.
// - A file cut short by another program while mapped is read as zeros past
//   its new end rather than ending the process (map_fault_guard.h); its map
//   is marked, and damaged_files() names it from then on.
// - New files are written through WritePtr over a SafeFileWriter and are
//   durable only after terminate().
// - atomic_write replaces a file through a temporary ".tmpXXXXXX" file in the
//   same folder, fsync, rename and an fsync of the folder, so readers see the
//   old or the new content and a crash leaves one of them on disk.
// - acquire_lock takes a lock file in the folder (lock_file.h); watch()
//   follows "meta.json" (file_watcher.h).
// - Every file it creates (written files, atomic writes' temporary files,
//   lock files) gets the permission bits of its options, 0666 unless told
//   otherwise, less the process's umask as always.
//
// Errors carry the OS error and the relative path passed in, except those of
// get_file_handle and open_read, which carry the full path.
//
// Thread safety: every operation may be called from any thread; clones share
// the cache and the watcher. When the last clone goes, the watcher thread is
// told to stop; maps still held by views stay valid until those go.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/common/error.h"
#include "engine/common/io_error.h"
#include "engine/common/result.h"
#include "engine/common/thread_annotations.h"
#include "engine/directory/directory.h"
#include "engine/directory/file_watcher.h"
#include "engine/directory/map_fault_guard.h"
#include "engine/directory/write_ptr.h"

namespace quillon {

// The files of one directory found cut short under their maps. A map
// records its file when it goes, so the record outlives the readers.
struct CutShortFiles {
  std::mutex mutex;
  std::set<std::filesystem::path> paths GUARDED_BY(mutex);
};

// The shared owner of one read-only map of a whole file; unmaps on
// destruction.
class MmapArc {
 public:
  // Maps the first `len` (> 0) bytes of the open file `fd`, the file
  // `path` of a directory. When the map goes after reads met zeros in it,
  // `path` is added to `cut_short`.
  static Result<std::shared_ptr<const MmapArc>, IoError> map(int fd, size_t len, std::filesystem::path path,
                                                             std::shared_ptr<CutShortFiles> cut_short);
  MmapArc(const MmapArc&) = delete;
  MmapArc& operator=(const MmapArc&) = delete;
  ~MmapArc();

  const uint8_t* data() const { return static_cast<const uint8_t*>(addr_); }
  size_t len() const { return len_; }
  // Whether the file lost bytes under the map: reads of them saw zeros.
  bool damaged() const { return guard_->damaged(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  MmapArc(void* addr, size_t len, std::filesystem::path path, std::shared_ptr<CutShortFiles> cut_short)
      : addr_(addr),
        len_(len),
        path_(std::move(path)),
        cut_short_(std::move(cut_short)),
        guard_(std::in_place, addr, len) {}
  void* addr_;
  size_t len_;
  std::filesystem::path path_;
  std::shared_ptr<CutShortFiles> cut_short_;
  // Released before the unmap.
  std::optional<MapFaultGuard> guard_;
};

// A TerminatingWrite over one newly created file: writes go straight to the
// file (WritePtr buffers above it), flush does nothing, terminate_ref fsyncs.
// Destroying it closes the file.
class SafeFileWriter final : public TerminatingWrite {
 public:
  // Takes ownership of the open descriptor.
  explicit SafeFileWriter(int fd) : fd_(fd) {}
  SafeFileWriter(const SafeFileWriter&) = delete;
  SafeFileWriter& operator=(const SafeFileWriter&) = delete;
  ~SafeFileWriter() override;

  Result<size_t, IoError> write(std::span<const uint8_t> bytes) override;
  Result<void, IoError> flush() override { return {}; }
  Result<void, IoError> terminate_ref() override;

 private:
  int fd_;
  bool terminated_ = false;
};

struct MmapDirectoryOptions {
  // The permission bits of the files the directory creates; 0600 keeps an
  // index to its owner whatever the umask.
  mode_t file_mode = 0666;
};

class MmapDirectory final : public Directory {
 public:
  // Opens the folder `path` (nothing is created or opened inside it). Fails
  // with DoesNotExist or NotADirectory carrying `path` as given, or with
  // IoError when its canonical path cannot be resolved.
  static Result<MmapDirectory, OpenDirectoryError> open(const std::filesystem::path& path,
                                                         MmapDirectoryOptions options = {});

  // The folder's canonical path.
  const std::filesystem::path& root() const;

  std::unique_ptr<Directory> box_clone() const override;
  // "MmapDirectory(<root, quoted>)".
  std::string fmt() const override;
  Result<SharedFileHandle, OpenReadError> get_file_handle(const std::filesystem::path& path) const override;
  Result<void, DeleteError> delete_file(const std::filesystem::path& path) const override;
  Result<bool, OpenReadError> exists(const std::filesystem::path& path) const override;
  Result<WritePtr, OpenWriteError> open_write(const std::filesystem::path& path) override;
  Result<std::vector<uint8_t>, OpenReadError> atomic_read(const std::filesystem::path& path) const override;
  Result<void, IoError> atomic_write(const std::filesystem::path& path, std::span<const uint8_t> bytes) override;
  // fsyncs the folder itself, making created, renamed and deleted entries
  // durable.
  Result<void, IoError> sync_directory() const override;
  // Removes ".tmp" followed by six letters or digits: the names atomic_write
  // gives its temporary files.
  Result<void, IoError> remove_temporary_files() const override;
  Result<DirectoryLock, LockError> acquire_lock(const Lock& lock) const override;
  Result<WatchHandle> watch(WatchCallback callback) override;
  // The files whose maps read zeros where the file had been cut short, by
  // their paths relative to the root, sorted: those of live maps and of
  // every map gone since the directory was opened (clones share them).
  std::vector<std::filesystem::path> damaged_files() const override;

 private:
  struct Inner {
    Inner(std::filesystem::path root_path, MmapDirectoryOptions options);
    std::filesystem::path root;
    MmapDirectoryOptions options;
    std::mutex cache_mutex;
    // Full path -> the live map of that file, if any view still holds it.
    std::unordered_map<std::string, std::weak_ptr<const MmapArc>> cache;
    // Filled by maps as they go; live maps are asked directly.
    std::shared_ptr<CutShortFiles> cut_short = std::make_shared<CutShortFiles>();
    // Stops its thread when the last clone releases this state.
    FileWatcher watcher;
  };

  explicit MmapDirectory(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}

  std::shared_ptr<Inner> inner_;
};

}  // namespace quillon
