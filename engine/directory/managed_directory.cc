/*
 * Wraps another directory and keeps a list of the files written through it, so that a collector
 * can delete those no longer in use. Opening a file for writing first records its name, then hands
 * out a writer that adds a footer; open_read strips the footer and checks its index format. The
 * list lives in memory behind a shared lock and on disk as a JSON array, and copies of a
 * ManagedDirectory share one list, lock and poison flag. Names are recorded before the file is
 * created and forgotten after it is deleted, so an entry may name a missing file.
 */
#include "engine/directory/managed_directory.h"

#include <exception>
#include <mutex>
#include <string_view>
#include <utility>

#include "engine/common/panic.h"
#include "engine/common/text_forms.h"
#include "engine/json/json_reader.h"
#include "engine/json/json_writer.h"
#include "engine/directory/footer.h"

namespace quillon {

namespace {

// The write lock of the managed list, with the poisoning of a lock whose
// holder panicked: a list half-updated by a failed writer is never used
// again, every later user stops instead.
template <class Meta>
class PoisoningWriteLock {
 public:
  PoisoningWriteLock(Meta& meta, std::string_view poisoned_message)
      : meta_(meta), lock_(meta.lock), exceptions_(std::uncaught_exceptions()) {
    if (meta_.poisoned.load()) panic(poisoned_message);
  }
  PoisoningWriteLock(const PoisoningWriteLock&) = delete;
  PoisoningWriteLock& operator=(const PoisoningWriteLock&) = delete;
  ~PoisoningWriteLock() {
    // Compares counts instead of asking whether an exception is in flight, as the guard may itself
    // be built during unwinding. The flag is set before `lock_` is released, since members are
    // destroyed after this body, so the next holder sees it.
    if (std::uncaught_exceptions() > exceptions_) meta_.poisoned.store(true);
  }

 private:
  Meta& meta_;
  std::unique_lock<std::shared_mutex> lock_;
  int exceptions_;
};

// Whether an entry read from the list names a file of this folder that the
// collector may delete. Anything else could reach outside the folder (an
// absolute path, "..", a separator, a NUL cutting the name short) or hit a
// file the engine never lists (lock files, temporary files, the list itself).
bool is_plain_file_name(std::string_view name) {
  if (name.empty() || name.front() == '.') return false;
  // The explicit length 3 keeps the NUL in the set; a plain literal would end before it. `a/b` is
  // refused, `a.b` is accepted.
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

JsonResult<std::vector<std::string>> parse_string_array(std::string_view text) {
  JsonReader reader(text);
  std::vector<std::string> items;
  QUILLON_TRY(read_sequence(reader, [&]() -> JsonResult<void> {
    QUILLON_TRY_ASSIGN(std::string item, reader.read_string());
    items.push_back(std::move(item));
    return {};
  }));
  QUILLON_TRY(reader.end_of_input());
  return items;
}

// Rewrites the whole list each time, in the set's sorted order. Callers hold the write lock, so
// two saves cannot overtake each other and leave the older list on disk.
Result<void, IoError> save_managed_paths(Directory& directory, const std::set<std::filesystem::path>& paths) {
  JsonWriter writer;
  writer.begin_array();
  for (const auto& path : paths) writer.write_string(lossy_utf8(path.string()));
  writer.end_array();
  std::string text = writer.take_text();
  text += '\n';
  return directory.atomic_write(
      MANAGED_FILEPATH, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

}  // namespace

std::string MetaInformation::fmt() const {
  std::string out = "MetaInformation { managed_paths: {";
  bool first = true;
  for (const auto& path : managed_paths) {
    if (!first) out += ", ";
    first = false;
    out += path_quoted(path);
  }
  return out + "} }";
}

// A missing list is normal and gives an empty set, while a list that does not parse is corruption:
// carrying on with an empty set would let the next save overwrite it.
Result<ManagedDirectory> ManagedDirectory::wrap(std::unique_ptr<Directory> directory) {
  auto meta = std::make_shared<SharedMeta>();
  auto data = directory->atomic_read(MANAGED_FILEPATH);
  if (data.ok()) {
    const std::vector<uint8_t>& bytes = data.value();
    const std::string text = lossy_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    auto names = parse_string_array(text);
    if (!names.ok()) {
      return DataCorruption(MANAGED_FILEPATH,
                            "Managed file cannot be deserialized: " + names.error().debug_string() + ". ");
    }
    std::unique_lock lock(meta->lock);
    for (const auto& name : names.value()) {
      // Refused names are dropped without an error and are gone from the disk too after the next
      // save.
      if (is_plain_file_name(name)) meta->info.managed_paths.insert(std::filesystem::path(name));
    }
  } else {
    const OpenReadError& error = data.error();
    switch (error.kind()) {
      case OpenReadError::Kind::kFileDoesNotExist:
        break;
      case OpenReadError::Kind::kIncompatibleIndex:
        return QuillonError::incompatible_index(*error.incompatibility());
      case OpenReadError::Kind::kIoError:
        return QuillonError(error);
    }
  }
  return ManagedDirectory(std::move(directory), std::move(meta));
}

// The copy shares the list with the original, so a file registered through one is known to the
// other's collector.
ManagedDirectory::ManagedDirectory(const ManagedDirectory& other)
    : directory_(other.directory_->box_clone()), meta_informations_(other.meta_informations_) {}

ManagedDirectory& ManagedDirectory::operator=(const ManagedDirectory& other) {
  if (this != &other) {
    directory_ = other.directory_->box_clone();
    meta_informations_ = other.meta_informations_;
  }
  return *this;
}

// Called before the file is created: a crash in between leaves an entry without a file, which a
// later collection can clear, and not a file that no list names. A name already listed costs no
// disk write.
Result<void, IoError> ManagedDirectory::register_file_as_managed(const std::filesystem::path& path) {
  // Lock files, temporary files and the list itself are never listed.
  const std::string& text = path.native();
  if (!text.empty() && text.front() == '.') return {};
  SharedMeta& meta = *meta_informations_;
  PoisoningWriteLock<SharedMeta> guard(meta, "Managed file lock poisoned");
  if (!meta.info.managed_paths.insert(path).second) return {};
  QUILLON_TRY(save_managed_paths(*directory_, meta.info.managed_paths));
  if (meta.info.managed_paths.size() > 1) return {};
  // The list was just created: make its folder entry durable.
  return directory_->sync_directory();
}

// Works in three steps: pick candidates under the shared lock and META_LOCK, delete them with
// neither held, then update the list under the write lock. `get_living_files` runs inside the
// first step and must not register a file through this directory, since that waits for the write
// lock and would deadlock. With a, b and c listed and b and d living, a and c are candidates; d is
// not listed and is left alone.
Result<GarbageCollectionResult> ManagedDirectory::garbage_collect(const LivingFilesFn& get_living_files) {
  SharedMeta& meta = *meta_informations_;
  std::vector<std::filesystem::path> candidates;
  {
    // The list cannot grow while the candidates are chosen: a file
    // registered meanwhile waits, and is never mistaken for garbage.
    std::shared_lock read_lock(meta.lock);
    if (meta.poisoned.load()) panic("Managed directory rlock poisoned in garbage collect.");
    // Declared after the read lock, so released before it.
    auto meta_lock = directory_->acquire_lock(META_LOCK);
    if (!meta_lock.ok()) return QuillonError::lock_failure(std::move(meta_lock).error());
    const std::set<std::filesystem::path> living = get_living_files();
    for (const auto& path : meta.info.managed_paths) {
      if (!living.contains(path)) candidates.push_back(path);
    }
  }

  GarbageCollectionResult result;
  for (const auto& path : candidates) {
    auto deleted = directory_->delete_file(path);
    // A file already missing counts as deleted, or its entry would stay in the list for good.
    if (deleted.ok() || deleted.error().kind() == DeleteError::Kind::kFileDoesNotExist) {
      result.deleted_files.push_back(path);
    } else {
      // Typically still in use elsewhere; the next collection retries.
      result.failed_to_delete_files.push_back(path);
    }
  }

  if (!result.deleted_files.empty()) {
    PoisoningWriteLock<SharedMeta> guard(meta, "Managed directory wlock poisoned (2).");
    for (const auto& path : result.deleted_files) meta.info.managed_paths.erase(path);
    // The order matters: the deletions are made durable before the list forgets the names. The
    // other way round, a crash could bring back a file that no list names and no collection would
    // find.
    auto synced = directory_->sync_directory();
    if (!synced.ok()) return QuillonError::from_io_error(std::move(synced).error());
    auto saved = save_managed_paths(*directory_, meta.info.managed_paths);
    if (!saved.ok()) return QuillonError::from_io_error(std::move(saved).error());
  }
  return result;
}

std::unique_ptr<Directory> ManagedDirectory::box_clone() const { return std::make_unique<ManagedDirectory>(*this); }

std::string ManagedDirectory::fmt() const {
  const SharedMeta& meta = *meta_informations_;
  std::string info;
  {
    std::shared_lock lock(meta.lock);
    info = meta.info.fmt();
  }
  return "ManagedDirectory { directory: " + directory_->fmt() + ", meta_informations: RwLock { data: " + info +
         ", poisoned: " + (meta.poisoned.load() ? "true" : "false") + ", .. } }";
}

Result<SharedFileHandle, OpenReadError> ManagedDirectory::get_file_handle(const std::filesystem::path& path) const {
  QUILLON_TRY_ASSIGN(FileSlice body, open_read(path));
  return SharedFileHandle(std::make_shared<const FileSlice>(std::move(body)));
}

// Returns the body without its footer. The index format is checked but the crc is not; that takes
// a read of the whole body and is left to validate_checksum.
Result<FileSlice, OpenReadError> ManagedDirectory::open_read(const std::filesystem::path& path) const {
  QUILLON_TRY_ASSIGN(FileSlice file, directory_->open_read(path));
  auto extracted = Footer::extract_footer(file);
  if (!extracted.ok()) return OpenReadError::io_error(share(std::move(extracted).error()), path);
  auto [footer, body] = std::move(extracted).value();
  if (!footer.is_compatible()) {
    return OpenReadError::incompatible_index(Incompatibility::index_mismatch(VERSION, footer.version));
  }
  return std::move(body);
}

Result<void> ManagedDirectory::validate_checksum(const std::filesystem::path& path) const {
  QUILLON_TRY_ASSIGN(const FileSlice file, directory_->open_read(path));
  auto extracted = Footer::extract_footer(file);
  if (!extracted.ok()) return QuillonError(OpenReadError::io_error(share(std::move(extracted).error()), path));
  const auto& [footer, body] = extracted.value();
  const auto bytes = body.read_bytes_slice(0, body.len());
  if (!bytes.ok()) return QuillonError(OpenReadError::io_error(share(bytes.error()), path));
  Crc32 crc;
  crc.update(bytes->data(), bytes->size());
  if (crc.finish() != footer.crc) {
    return DataCorruption(path, "Checksum mismatch: the footer records " + std::to_string(footer.crc) +
                                    ", the content has " + std::to_string(crc.finish()) + ".");
  }
  // A file cut short after its footer was read gives zeros for its lost
  // bytes, which match when the bytes were zeros.
  for (const std::filesystem::path& damaged : directory_->damaged_files()) {
    // Asked after the body has been read, so that damage found during that read is included.
    if (damaged == path) return DataCorruption(path, std::string(kCutShortComment));
  }
  return {};
}

// Leaves the name in the list; a later collection that does not count it as living finds the file
// missing and drops the entry.
Result<void, DeleteError> ManagedDirectory::delete_file(const std::filesystem::path& path) const {
  return directory_->delete_file(path);
}

Result<bool, OpenReadError> ManagedDirectory::exists(const std::filesystem::path& path) const {
  return directory_->exists(path);
}

Result<WritePtr, OpenWriteError> ManagedDirectory::open_write(const std::filesystem::path& path) {
  auto registered = register_file_as_managed(path);
  if (!registered.ok()) return OpenWriteError::io_error(share(std::move(registered).error()), path);
  QUILLON_TRY_ASSIGN(WritePtr write, directory_->open_write(path));
  // The proxy must sit below the buffer, so the inner writer is taken out of its WritePtr and
  // wrapped again. Nothing has been written yet, so there is nothing to flush and no failure to
  // expect.
  auto inner = write.into_inner();
  if (!inner.ok()) panic("buffer should be empty");
  return WritePtr(std::make_unique<FooterProxy>(std::move(inner).value()));
}

Result<std::vector<uint8_t>, OpenReadError> ManagedDirectory::atomic_read(const std::filesystem::path& path) const {
  return directory_->atomic_read(path);
}

// The name is listed but no footer is added here, so such a file is read back with atomic_read and
// not open_read.
Result<void, IoError> ManagedDirectory::atomic_write(const std::filesystem::path& path,
                                                     std::span<const uint8_t> bytes) {
  QUILLON_TRY(register_file_as_managed(path));
  return directory_->atomic_write(path, bytes);
}

Result<void, IoError> ManagedDirectory::sync_directory() const { return directory_->sync_directory(); }

Result<DirectoryLock, LockError> ManagedDirectory::acquire_lock(const Lock& lock) const {
  return directory_->acquire_lock(lock);
}

Result<WatchHandle> ManagedDirectory::watch(WatchCallback callback) { return directory_->watch(std::move(callback)); }

}  // namespace quillon
