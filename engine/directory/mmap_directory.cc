/*
 * Serves the files under one root folder: reads hand out views into shared read-only maps, writes
 * go through plain descriptors. A map lives as long as some view holds it, and a cache of weak
 * pointers in Inner, shared by clones, lets later readers join it. A map that lost bytes leaves
 * its path in a shared set when it goes; damaged_files joins that set with the marks of live maps.
 * atomic_write replaces a file through a temporary one and a rename. A file from open_write is
 * durable, bytes and name, only after its writer is terminated and sync_directory has run.
 */
#include "engine/directory/mmap_directory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <random>
#include <system_error>
#include <utility>

#include "engine/common/panic.h"
#include "engine/common/text_forms.h"
#include "engine/directory/lock_file.h"

namespace quillon {

namespace {

// Only a bound against looping forever: six characters out of 62 give about 56.8 billion names, so
// a clash is rare.
constexpr int kMaxTempNameAttempts = 1 << 16;

// Returns -1 with errno set for the caller to read. `mode` matters only together with O_CREAT.
int open_retrying(const std::filesystem::path& path, int flags, mode_t mode = 0) {
  int fd;
  do {
    // O_CLOEXEC keeps the descriptor out of programs this process starts.
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Closes the descriptor on every path out of a scope.
class FdGuard {
 public:
  explicit FdGuard(int fd) : fd_(fd) {}
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  ~FdGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports the error of close itself (a late write-back
  // failure on some file systems).
  Result<void, IoError> close() {
    // Forgotten before the call, so the destructor cannot close the number again after another
    // thread was given it. A second close() would report a bad descriptor.
    const int fd = std::exchange(fd_, -1);
    // EINTR counts as closed: Linux has released the descriptor by then, and a retry could hit
    // someone else's.
    if (::close(fd) != 0 && errno != EINTR) return IoError::last_os_error();
    return {};
  }

 private:
  int fd_;
};

// One write may take only part: of 10000 bytes it may accept 4096, and the next round offers the
// remaining 5904. On an error the bytes already accepted stay in the file.
Result<void, IoError> write_all_fd(int fd, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return IoError::last_os_error();
    }
    // No progress and no error: trying again could loop forever.
    if (n == 0) return IoError(IoErrorKind::kWriteZero, "failed to write whole buffer");
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
  return {};
}

Result<void, IoError> fsync_fd(int fd) {
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return IoError::last_os_error();
  return {};
}

// Makes the folder's entries (created, renamed, removed files) durable.
Result<void, IoError> fsync_directory(const std::filesystem::path& folder) {
  const int fd = open_retrying(folder, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return IoError::last_os_error();
  FdGuard guard(fd);
  QUILLON_TRY(fsync_fd(fd));
  return guard.close();
}

// Accepts the shape random_temp_name produces, ".tmp" and six letters or digits: ".tmpAb3xY9"
// matches, ".tmpfile" is too short. Change both together, or remove_temporary_files will miss
// leftovers or delete other files.
bool is_temp_name(std::string_view name) {
  if (name.size() != 10 || !name.starts_with(".tmp")) return false;
  for (const char c : name.substr(4)) {
    // The cast matters: isalnum is undefined for a negative char.
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// The name may already be taken; the caller finds out by creating it with O_EXCL.
std::string random_temp_name() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // Both bounds are inclusive. The array holds 62 characters and a terminator, so 63 - 2 = 61 is
  // the index of the last character, '9'.
  std::uniform_int_distribution<size_t> pick(0, sizeof(kAlphabet) - 2);
  std::string name = ".tmp";
  for (int i = 0; i < 6; ++i) name.push_back(kAlphabet[pick(rng)]);
  return name;
}

}  // namespace

// ---- MmapArc -------------------------------------------------------------------

Result<std::shared_ptr<const MmapArc>, IoError> MmapArc::map(int fd, size_t len, std::filesystem::path path,
                                                             std::shared_ptr<CutShortFiles> cut_short) {
  // `len` must not be zero, which mmap refuses. The map outlives the descriptor, so the caller may
  // close it right after.
  void* addr = ::mmap(nullptr, len, PROT_READ, MAP_SHARED, fd, 0);
  if (addr == MAP_FAILED) return IoError::last_os_error();
  return std::shared_ptr<const MmapArc>(new MmapArc(addr, len, std::move(path), std::move(cut_short)));
}

MmapArc::~MmapArc() {
  // Asked first, because the mark is out of reach once the guard is gone.
  const bool lost_bytes = guard_->damaged();
  // Must come before the unmapping: it waits for a handler still busy here, which could otherwise
  // put zero pages over a range already reused.
  guard_.reset();
  ::munmap(addr_, len_);
  if (lost_bytes) {
    std::lock_guard<std::mutex> lock(cut_short_->mutex);
    // The set is shared with the directory, so damaged_files still finds the path after this map
    // is gone.
    cut_short_->paths.insert(path_);
  }
}

// ---- SafeFileWriter ------------------------------------------------------------

SafeFileWriter::~SafeFileWriter() { ::close(fd_); }

// Makes a single write call that may accept fewer bytes than given; the caller goes on from the
// returned count.
Result<size_t, IoError> SafeFileWriter::write(std::span<const uint8_t> bytes) {
  if (terminated_) panic("write after terminate");
  if (bytes.empty()) return size_t{0};
  const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
  if (n < 0) return IoError::last_os_error();
  return static_cast<size_t>(n);
}

Result<void, IoError> SafeFileWriter::terminate_ref() {
  if (terminated_) panic("terminate called twice");
  // Set before the sync, so a failed sync also ends the writer: neither a write nor a second
  // terminate is allowed after it.
  terminated_ = true;
  return fsync_fd(fd_);
}

// ---- MmapDirectory -----------------------------------------------------------

MmapDirectory::Inner::Inner(std::filesystem::path root_path, MmapDirectoryOptions directory_options)
    : root(std::move(root_path)), options(directory_options), watcher(root / META_FILEPATH) {}

Result<MmapDirectory, OpenDirectoryError> MmapDirectory::open(const std::filesystem::path& path,
                                                              MmapDirectoryOptions options) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return OpenDirectoryError::does_not_exist(path);
  std::error_code ec;
  // An absolute path without symbolic links, so a later change of the working directory does not
  // move the root.
  std::filesystem::path canonical = std::filesystem::canonical(path, ec);
  if (ec) return OpenDirectoryError::io_error(share(IoError::from_os(ec.value())), path);
  if (::stat(canonical.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return OpenDirectoryError::not_a_directory(path);
  }
  return MmapDirectory(std::make_shared<Inner>(std::move(canonical), options));
}

const std::filesystem::path& MmapDirectory::root() const { return inner_->root; }

std::unique_ptr<Directory> MmapDirectory::box_clone() const { return std::make_unique<MmapDirectory>(*this); }

std::string MmapDirectory::fmt() const { return "MmapDirectory(" + path_quoted(inner_->root) + ")"; }

Result<SharedFileHandle, OpenReadError> MmapDirectory::get_file_handle(const std::filesystem::path& path) const {
  const std::filesystem::path full_path = inner_->root / path;
  // Held across lookup, open, map and insert, so concurrent readers of one
  // file end up with one map.
  std::lock_guard<std::mutex> lock(inner_->cache_mutex);
  auto& cache = inner_->cache;
  if (auto it = cache.find(full_path.native()); it != cache.end()) {
    if (auto arc = it->second.lock()) {
      // The view holds `arc`, which keeps the pages mapped for as long as the view exists.
      return SharedFileHandle(std::make_shared<const OwnedBytes>(arc->data(), arc->len(), arc));
    }
    // The last view is gone; the file is mapped afresh below with its present length.
    cache.erase(it);
  }

  const int fd = open_retrying(full_path, O_RDONLY);
  if (fd < 0) {
    if (errno == ENOENT) return OpenReadError::file_does_not_exist(full_path);
    return OpenReadError::io_error(share(IoError::last_os_error()), full_path);
  }
  FdGuard guard(fd);
  struct stat st;
  // Asks the open descriptor, not the path, so the length belongs to the file being mapped even if
  // a rename swaps the path meanwhile.
  if (::fstat(fd, &st) != 0) return OpenReadError::io_error(share(IoError::last_os_error()), full_path);
  const auto len = static_cast<size_t>(st.st_size);
  // A zero-length map is impossible; empty files are not cached either.
  if (len == 0) return SharedFileHandle(std::make_shared<const OwnedBytes>());

  auto arc = MmapArc::map(fd, len, path, inner_->cut_short);
  if (!arc.ok()) return OpenReadError::io_error(share(std::move(arc).error()), full_path);
  std::shared_ptr<const MmapArc> owner = std::move(arc).value();
  cache[full_path.native()] = owner;
  // Read before the call below: arguments are evaluated in no fixed order, so `owner` could
  // already be moved from.
  const uint8_t* data = owner->data();
  return SharedFileHandle(std::make_shared<const OwnedBytes>(data, len, std::move(owner)));
}

// Maps of the file stay readable after the unlink. The removal survives a crash for certain only
// after sync_directory.
Result<void, DeleteError> MmapDirectory::delete_file(const std::filesystem::path& path) const {
  const std::filesystem::path full_path = inner_->root / path;
  if (::unlink(full_path.c_str()) != 0) {
    if (errno == ENOENT) return DeleteError::file_does_not_exist(path);
    return DeleteError::io_error(share(IoError::last_os_error()), path);
  }
  return {};
}

Result<bool, OpenReadError> MmapDirectory::exists(const std::filesystem::path& path) const {
  const std::filesystem::path full_path = inner_->root / path;
  struct stat st;
  if (::stat(full_path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return OpenReadError::io_error(share(IoError::last_os_error()), path);
}

Result<WritePtr, OpenWriteError> MmapDirectory::open_write(const std::filesystem::path& path) {
  const std::filesystem::path full_path = inner_->root / path;
  // O_EXCL makes the check and the creation one step, so of two writers racing for a name just one
  // succeeds.
  const int fd = open_retrying(full_path, O_WRONLY | O_CREAT | O_EXCL, inner_->options.file_mode);
  if (fd < 0) {
    if (errno == EEXIST) return OpenWriteError::file_already_exists(path);
    return OpenWriteError::io_error(share(IoError::last_os_error()), path);
  }
  return WritePtr(std::make_unique<SafeFileWriter>(fd));
}

// Bypasses the map cache. When atomic_write replaces the file during the read, the descriptor
// stays on the old file, so the result is not a mix of both contents.
Result<std::vector<uint8_t>, OpenReadError> MmapDirectory::atomic_read(const std::filesystem::path& path) const {
  const std::filesystem::path full_path = inner_->root / path;
  const int fd = open_retrying(full_path, O_RDONLY);
  if (fd < 0) {
    if (errno == ENOENT) return OpenReadError::file_does_not_exist(path);
    return OpenReadError::io_error(share(IoError::last_os_error()), path);
  }
  FdGuard guard(fd);
  // Read to the end rather than trusting the size: the file may change.
  std::vector<uint8_t> bytes;
  uint8_t buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n < 0) {
      if (errno == EINTR) continue;
      return OpenReadError::io_error(share(IoError::last_os_error()), path);
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  return bytes;
}

// Write, sync, close, rename, sync the folder, in this order. An error from the last step arrives
// after the rename, when the target already has the new content.
Result<void, IoError> MmapDirectory::atomic_write(const std::filesystem::path& path,
                                                  std::span<const uint8_t> bytes) {
  const std::filesystem::path full_path = inner_->root / path;
  const std::filesystem::path parent = full_path.parent_path();
  if (parent.empty()) {
    return IoError(IoErrorKind::kInvalidInput, "Path " + path_quoted(full_path) + " does not have parent directory.");
  }

  std::filesystem::path temp_path;
  int fd = -1;
  for (int attempt = 0; attempt < kMaxTempNameAttempts && fd < 0; ++attempt) {
    // In the target's own folder, since a rename cannot cross file systems.
    temp_path = parent / random_temp_name();
    fd = open_retrying(temp_path, O_RDWR | O_CREAT | O_EXCL, inner_->options.file_mode);
    // Only a taken name is worth another try.
    if (fd < 0 && errno != EEXIST) return IoError::last_os_error();
  }
  if (fd < 0) return IoError(IoErrorKind::kAlreadyExists, "too many temporary files exist");

  // Any failure before the rename leaves the target as it was and removes the
  // temporary file.
  auto discard = [&](IoError error) -> Result<void, IoError> {
    ::unlink(temp_path.c_str());
    // Built before the unlink ran, so the unlink's own errno cannot replace the cause.
    return error;
  };
  {
    FdGuard guard(fd);
    if (auto r = write_all_fd(fd, bytes); !r.ok()) return discard(std::move(r).error());
    // Before the rename, or a crash could leave the target's name on a file whose bytes never
    // reached the disk.
    if (auto r = fsync_fd(fd); !r.ok()) return discard(std::move(r).error());
    if (auto r = guard.close(); !r.ok()) return discard(std::move(r).error());
  }
  if (::rename(temp_path.c_str(), full_path.c_str()) != 0) return discard(IoError::last_os_error());
  // Without this the rename itself may be lost on a crash, bringing the old
  // content back after the new one was reported written.
  return fsync_directory(parent);
}

Result<void, IoError> MmapDirectory::sync_directory() const { return fsync_directory(inner_->root); }

// Clears what an atomic_write cut off before its rename left directly in the root; subfolders are
// not entered. Run it while no atomic_write is under way, whose temporary file it would delete.
Result<void, IoError> MmapDirectory::remove_temporary_files() const {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(inner_->root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!is_temp_name(name)) continue;
    // A file that is already gone is as good as removed.
    if (::unlink(it->path().c_str()) != 0 && errno != ENOENT) return IoError::last_os_error();
  }
  // A failed listing also ends the loop, so the error is told apart from a normal end here.
  if (ec) return IoError(IoErrorKind::kOther, "cannot list " + inner_->root.string() + ": " + ec.message());
  return {};
}

Result<DirectoryLock, LockError> MmapDirectory::acquire_lock(const Lock& lock) const {
  return acquire_lock_file(inner_->root, lock, inner_->options.file_mode);
}

Result<WatchHandle> MmapDirectory::watch(WatchCallback callback) {
  return inner_->watcher.watch(std::move(callback));
}

// Returns sorted paths without duplicates, as they were given to get_file_handle. A file cut under
// a map is found in the cache while the map lives and in the shared set afterwards.
std::vector<std::filesystem::path> MmapDirectory::damaged_files() const {
  std::set<std::filesystem::path> damaged;
  {
    std::lock_guard<std::mutex> lock(inner_->cache_mutex);
    for (const auto& [full_path, weak] : inner_->cache) {
      // This may become the last owner, and the map's destructor then takes the set's mutex under
      // the cache's. Code holding the set's mutex must therefore never take cache_mutex.
      const std::shared_ptr<const MmapArc> arc = weak.lock();
      if (arc && arc->damaged()) damaged.insert(arc->path());
    }
  }
  // After the cache's lock: a map released above records itself under this
  // one.
  {
    std::lock_guard<std::mutex> lock(inner_->cut_short->mutex);
    damaged.insert(inner_->cut_short->paths.begin(), inner_->cut_short->paths.end());
  }
  return {damaged.begin(), damaged.end()};
}

}  // namespace quillon
