#include "src/indexer/index_manager.h"

#include <errno.h>
#include <sys/stat.h>

#include <array>
#include <atomic>
#include <chrono>

#include "engine/common/text_forms.h"
#include "engine/common/utf8.h"
#include "engine/json/json_reader.h"
#include "engine/json/json_writer.h"
#include "src/indexer/manifest.h"
#include "src/indexer/path_bytes.h"
#include "src/main/file_io.h"
#include "src/main/logging.h"

namespace nimbat {

using quillon::IoError;

namespace {

constexpr std::array<std::string_view, 8> kFields = {"id",         "name",       "folder_path", "index_path",
                                                     "file_count", "created_at", "updated_at",  "size_bytes"};

uint64_t unix_now() {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<uint64_t>(secs);
}

// Beside "folder_path" when the folder's path is not valid UTF-8: its bytes
// (see path_bytes.h). "folder_path" then holds the path with U+FFFD for
// each invalid sequence, which is what older versions of the program read
// and show.
constexpr std::string_view kFolderPathBytes = "folder_path_bytes";

// The members a registration carries: id, name, folder_path, created_at.
constexpr std::array<bool, kFields.size()> kRegistrationFields = {true, true, true, false, false, true, false, false};
constexpr std::array<bool, kFields.size()> kAllFields = {true, true, true, true, true, true, true, true};

// One IndexInfo object holding at least the `required` members.
quillon::JsonResult<IndexInfo> read_info(quillon::JsonReader& reader, const std::array<bool, kFields.size()>& required) {
  IndexInfo info;
  std::optional<std::string> folder_path_bytes;
  std::array<bool, kFields.size()> seen{};
  QUILLON_TRY(reader.begin_object("struct IndexInfo"));
  for (;;) {
    QUILLON_TRY_ASSIGN(auto key, reader.next_key());
    if (!key) break;
    size_t field = kFields.size();
    for (size_t i = 0; i < kFields.size(); ++i) {
      if (kFields[i] == *key && required[i]) field = i;
    }
    if (field == kFields.size() && *key == kFolderPathBytes && !folder_path_bytes) {
      QUILLON_TRY_ASSIGN(folder_path_bytes, reader.read_string());
      continue;
    }
    if (field == kFields.size()) {
      QUILLON_TRY(reader.skip_value());
      continue;
    }
    if (seen[field]) return reader.error_here("duplicate field `" + *key + "`");
    seen[field] = true;
    switch (field) {
      case 0: {
        QUILLON_TRY_ASSIGN(info.id, reader.read_string());
        break;
      }
      case 1: {
        QUILLON_TRY_ASSIGN(info.name, reader.read_string());
        break;
      }
      case 2: {
        QUILLON_TRY_ASSIGN(info.folder_path, reader.read_string());
        break;
      }
      case 3: {
        QUILLON_TRY_ASSIGN(info.index_path, reader.read_string());
        break;
      }
      case 4: {
        QUILLON_TRY_ASSIGN(info.file_count, reader.read_u64());
        break;
      }
      case 5: {
        QUILLON_TRY_ASSIGN(info.created_at, reader.read_u64());
        break;
      }
      case 6: {
        QUILLON_TRY_ASSIGN(info.updated_at, reader.read_u64());
        break;
      }
      case 7: {
        QUILLON_TRY_ASSIGN(info.size_bytes, reader.read_u64());
        break;
      }
    }
  }
  for (size_t i = 0; i < kFields.size(); ++i) {
    if (required[i] && !seen[i]) return reader.error_here("missing field `" + std::string(kFields[i]) + "`");
  }
  // A malformed one leaves the shown path in place: the entry stays, to be
  // deleted by the user, rather than being dropped from the file.
  if (folder_path_bytes) {
    if (auto bytes = indexer::unescape_path_bytes(*folder_path_bytes)) info.folder_path = std::move(*bytes);
  }
  QUILLON_TRY(reader.end());
  return info;
}

// The members of `info` that `fields` names, in field order.
void write_info(quillon::JsonWriter& writer, const IndexInfo& info, const std::array<bool, kFields.size()>& fields) {
  writer.begin_object();
  writer.key("id");
  writer.write_string(info.id);
  writer.key("name");
  writer.write_string(info.name);
  writer.key("folder_path");
  if (quillon::is_valid_utf8(info.folder_path)) {
    writer.write_string(info.folder_path);
  } else {
    writer.write_string(quillon::lossy_utf8(info.folder_path));
    writer.key(kFolderPathBytes);
    writer.write_string(indexer::escape_path_bytes(info.folder_path));
  }
  if (fields[3]) {
    writer.key("index_path");
    writer.write_string(info.index_path);
  }
  if (fields[4]) {
    writer.key("file_count");
    writer.write_u64(info.file_count);
  }
  writer.key("created_at");
  writer.write_u64(info.created_at);
  if (fields[6]) {
    writer.key("updated_at");
    writer.write_u64(info.updated_at);
  }
  if (fields[7]) {
    writer.key("size_bytes");
    writer.write_u64(info.size_bytes);
  }
  writer.end_object();
}

// The total length of the regular files under `dir` (links not followed).
uint64_t tree_size(const std::filesystem::path& dir) {
  uint64_t size = 0;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(dir, std::filesystem::directory_options::skip_permission_denied,
                                                        ec),
       end;
       !ec && it != end; it.increment(ec)) {
    std::error_code entry_ec;
    if (it->is_regular_file(entry_ec) && !it->is_symlink(entry_ec)) {
      const auto length = it->file_size(entry_ec);
      if (!entry_ec) size += length;
    }
  }
  return size;
}

// The text of `path` when it is a UTF-8 file that can be read.
std::optional<std::string> read_utf8_file(const std::filesystem::path& path) {
  auto text = read_whole_file(path);
  if (!text.ok() || !quillon::is_valid_utf8(*text)) return std::nullopt;
  return std::move(text).value();
}

// Why the entry stored under `key` cannot be used, or nothing.
std::optional<std::string> entry_problem(const std::string& key, const IndexInfo& info,
                                         const std::filesystem::path& data_dir) {
  if (!indexer::is_version4_uuid(key)) return "索引 id 不是有效的 UUID v4";
  if (info.id != key) return "条目的 id 与键不一致";
  const std::filesystem::path expected = (data_dir / IndexManager::kIndicesDir / key).lexically_normal();
  if (std::filesystem::path(info.index_path).lexically_normal() != expected) {
    return "index_path 不是数据目录中的 " + expected.string();
  }
  return std::nullopt;
}

// A free name beside the registry for a file that cannot be used.
std::filesystem::path aside_path(const std::filesystem::path& registry) {
  const std::string base = registry.string() + ".unreadable-" + std::to_string(unix_now());
  std::filesystem::path candidate = base;
  for (int n = 1; std::filesystem::exists(candidate); ++n) candidate = base + "-" + std::to_string(n);
  return candidate;
}

// Renames the unusable registry aside, or, when it cannot be renamed (a
// folder that refuses the rename), writes a copy of its `text` there, if
// it could be read. The path it now has, or the error.
quillon::Result<std::filesystem::path, IoError> set_aside(const std::filesystem::path& registry,
                                                          const std::optional<std::string>& text) {
  const std::filesystem::path aside = aside_path(registry);
  if (::rename(registry.c_str(), aside.c_str()) == 0) return aside;
  const IoError renamed = IoError::last_os_error();
  if (!text) return renamed;
  QUILLON_TRY(write_file_atomically(aside, *text, kPrivateFileMode));
  return aside;
}

// Set by fail_next_registry_read_for_testing: the OS error of the next read
// of the registry file.
std::atomic<int> g_registry_read_failure{0};

quillon::Result<std::string, IoError> read_registry_file(const std::filesystem::path& path) {
  if (const int code = g_registry_read_failure.exchange(0)) return IoError::from_os(code);
  return read_whole_file(path);
}

bool has_mark(const std::filesystem::path& dir, std::string_view mark) {
  struct stat st {};
  return ::lstat((dir / mark).c_str(), &st) == 0;
}

// A folder under "indices" that this program may have made: a real folder
// (not a link) named like an index id.
bool is_index_folder(const std::filesystem::directory_entry& entry) {
  std::error_code ec;
  return indexer::is_version4_uuid(entry.path().filename().string()) && entry.is_directory(ec) &&
         !entry.is_symlink(ec);
}

std::filesystem::path backup_path(const std::filesystem::path& registry) {
  return std::filesystem::path(registry.native() + ".bak");
}

// The registration the index folder `dir` holds of `id`, if readable.
std::optional<IndexInfo> folder_registration(const std::filesystem::path& dir, std::string_view id) {
  const auto text = read_utf8_file(dir / indexer::kRegistrationFile);
  if (!text) return std::nullopt;
  auto parsed = indexer::parse_registration(*text);
  if (!parsed.ok() || parsed->id != id) return std::nullopt;
  return std::move(parsed).value();
}

// The entry of the index folder `dir`, named `id`, from its registration:
// the counts and times it does not carry are taken from the folder (the
// manifest's files and last write, the files' lengths). Nothing when the
// folder holds no registration of `id`.
std::optional<IndexInfo> entry_from_folder(const std::filesystem::path& dir, const std::string& id) {
  std::optional<IndexInfo> registered = folder_registration(dir, id);
  if (!registered) return std::nullopt;
  IndexInfo info = std::move(*registered);
  info.index_path = quillon::path_plain(dir);
  info.updated_at = info.created_at;
  if (const auto manifest = indexer::IndexManifest::load(dir)) {
    info.file_count = manifest->files.size();
    struct stat st {};
    if (::stat((dir / indexer::kManifestFile).c_str(), &st) == 0 && st.st_mtime > 0) {
      info.updated_at = static_cast<uint64_t>(st.st_mtime);
    }
  }
  info.size_bytes = tree_size(dir);
  return info;
}

}  // namespace

// ---- IndexInfo ----

IndexInfo IndexInfo::for_built_index(std::string id, std::string name, std::string folder_path,
                                     const std::filesystem::path& index_path, uint64_t file_count) {
  const uint64_t size = tree_size(index_path);
  const uint64_t now = unix_now();
  const uint64_t created = stored_created_at(id, index_path).value_or(now);
  IndexInfo info;
  info.id = std::move(id);
  info.name = std::move(name);
  info.folder_path = std::move(folder_path);
  info.index_path = quillon::path_plain(index_path);
  info.file_count = file_count;
  info.created_at = created;
  info.updated_at = now;
  info.size_bytes = size;
  return info;
}

std::optional<uint64_t> IndexInfo::stored_created_at(std::string_view id, const std::filesystem::path& index_path) {
  // The folder's own registration first: a build writes it before its Done,
  // while the registration of a new index may still be on its way to the
  // registry file; both then agree on the time.
  if (const auto registered = folder_registration(index_path, id)) return registered->created_at;
  // Read only: a build worker must not rename or rewrite the registry.
  if (const auto text = read_utf8_file(IndexManager::default_data_dir() / IndexManager::kRegistryFile)) {
    auto parsed = indexer::parse_registry(*text);
    if (parsed.ok()) {
      const auto it = parsed->find(std::string(id));
      if (it != parsed->end()) return it->second.created_at;
    }
  }
  return std::nullopt;
}

// ---- IndexManager ----

std::filesystem::path IndexManager::default_data_dir() {
  const auto base = xdg_base_dir("XDG_DATA_HOME", ".local/share");
  return base.value_or(std::filesystem::path(".")) / kDataDirName;
}

quillon::Result<IndexManager, IoError> IndexManager::load() { return load_from(default_data_dir()); }

quillon::Result<IndexManager, IoError> IndexManager::load_from(std::filesystem::path data_dir) {
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) return IoError::from_os(ec.value());

  IndexManager manager;
  manager.data_dir_ = std::move(data_dir);
  manager.registry_path_ = manager.data_dir_ / kRegistryFile;

  // Takes the usable entries of a parsed list; false when one was refused.
  const auto take = [&manager](std::map<std::string, IndexInfo> entries, const std::filesystem::path& from) {
    bool all = true;
    for (auto& [key, info] : entries) {
      if (auto problem = entry_problem(key, info, manager.data_dir_)) {
        logging::warn(logging::kTargetIndexer, "忽略无效的索引注册项 {}（{}）: {}", key, quillon::path_plain(from),
                      *problem);
        all = false;
        continue;
      }
      manager.indexes_.insert_or_assign(key, std::move(info));
    }
    return all;
  };

  // The registry file. Whatever keeps it from being used (no read access,
  // an I/O error, a folder in its place, bytes that are no list) makes it a
  // damaged file: it is set aside and the list recovered, never a reason
  // not to start.
  std::optional<std::string> unusable;  // why
  std::optional<std::string> text;      // what was read of it
  bool present = true;
  bool read = false;
  struct stat st {};
  if (::stat(manager.registry_path_.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      present = false;
    } else {
      unusable = IoError::last_os_error().to_string();
    }
  }
  if (present && !unusable) {
    auto bytes = read_registry_file(manager.registry_path_);
    if (!bytes.ok()) {
      unusable = bytes.error().to_string();
    } else {
      text = std::move(bytes).value();
      auto parsed = quillon::is_valid_utf8(*text)
                        ? indexer::parse_registry(*text)
                        : quillon::Result<std::map<std::string, IndexInfo>, std::string>(
                              quillon::Err(std::string("stream did not contain valid UTF-8")));
      if (parsed.ok()) {
        read = true;
        manager.read_cleanly_ = take(std::move(parsed).value(), manager.registry_path_);
      } else {
        unusable = parsed.error();
      }
    }
  }
  std::optional<std::filesystem::path> aside;
  if (unusable) {
    if (auto moved = set_aside(manager.registry_path_, text); moved.ok()) {
      // Kept for the user; the next save writes the recovered list.
      aside = std::move(moved).value();
      logging::warn(logging::kTargetIndexer, "索引注册表 {} 无法使用（{}），已另存为 {}",
                    quillon::path_plain(manager.registry_path_), *unusable, quillon::path_plain(*aside));
    } else {
      logging::error(logging::kTargetIndexer, "索引注册表 {} 无法使用（{}），也无法另存（{}），不覆盖它",
                     quillon::path_plain(manager.registry_path_), *unusable, moved.error().to_string());
      manager.keep_registry_file_ = true;
    }
  }

  // The copy the last save wrote: the whole list when the file gave none;
  // otherwise the entries of the folders the file does not name.
  const std::filesystem::path copy_path = backup_path(manager.registry_path_);
  std::optional<std::map<std::string, IndexInfo>> copy;
  if (const auto copy_text = read_utf8_file(copy_path)) {
    if (auto parsed = indexer::parse_registry(*copy_text); parsed.ok()) {
      copy = std::move(parsed).value();
    } else {
      logging::warn(logging::kTargetIndexer, "索引注册表的副本 {} 无法解析（{}）", quillon::path_plain(copy_path),
                    parsed.error());
    }
  }
  if (!read && copy) take(*copy, copy_path);

  // Every index folder: finished off when its deletion was cut short,
  // otherwise listed when the copy or its own registration tells what it
  // is, otherwise kept.
  size_t from_copy = 0;
  size_t from_folders = 0;
  std::vector<std::filesystem::path> unlisted;
  const std::filesystem::path indices = manager.data_dir_ / kIndicesDir;
  for (std::filesystem::directory_iterator it(indices, ec), end; !ec && it != end; it.increment(ec)) {
    if (!is_index_folder(*it)) continue;
    const std::string name = it->path().filename().string();
    if (has_mark(it->path(), indexer::kRemovalMark)) {
      manager.removed_.insert(name);
      continue;
    }
    if (manager.indexes_.contains(name)) continue;
    if (copy) {
      const auto entry = copy->find(name);
      if (entry != copy->end() && !entry_problem(name, entry->second, manager.data_dir_)) {
        logging::info(logging::kTargetIndexer, "从索引注册表的副本恢复索引注册项: {}（{}）", entry->second.name, name);
        manager.indexes_.emplace(name, entry->second);
        ++from_copy;
        continue;
      }
    }
    if (std::optional<IndexInfo> found = entry_from_folder(it->path(), name);
        found && !entry_problem(name, *found, manager.data_dir_)) {
      logging::info(logging::kTargetIndexer, "从索引目录恢复索引注册项: {}（{}）", found->name, name);
      manager.indexes_.emplace(name, std::move(*found));
      ++from_folders;
      continue;
    }
    if (has_mark(it->path(), indexer::kUnlistedMark)) {
      logging::info(logging::kTargetIndexer, "索引目录 {} 没有可用的注册信息，保留但不列出（已告知用户）",
                    quillon::path_plain(it->path()));
      continue;
    }
    logging::warn(logging::kTargetIndexer, "索引目录 {} 没有可用的注册信息，保留但不列出", quillon::path_plain(it->path()));
    unlisted.push_back(it->path());
  }
  // What the copy names beyond the folders: an index whose folder is gone
  // (registered, never built; or its files removed by hand) is still its
  // user's, to be built again or deleted. The repaired list so names at
  // least what the copy named, and the copy may follow it.
  if (read && copy) {
    for (const auto& [key, info] : *copy) {
      if (manager.indexes_.contains(key) || manager.removed_.contains(key) ||
          entry_problem(key, info, manager.data_dir_)) {
        continue;
      }
      std::error_code exists_ec;
      if (std::filesystem::exists(std::filesystem::symlink_status(manager.index_dir(key), exists_ec))) continue;
      logging::info(logging::kTargetIndexer, "从索引注册表的副本恢复索引注册项: {}（{}）", info.name, key);
      manager.indexes_.emplace(key, info);
      ++from_copy;
    }
  }
  for (const std::string& id : manager.removed_) {
    if (manager.indexes_.erase(id) > 0) {
      logging::info(logging::kTargetIndexer, "索引 {} 的删除未完成，不再列出", id);
    }
  }

  // A first start (no file, nothing found) has nothing to tell.
  const bool whole_list = !read;
  const size_t recovered = whole_list ? manager.indexes_.size() : from_copy + from_folders;
  const bool repaired = whole_list ? unusable || recovered > 0 : recovered > 0;
  if (repaired || !unlisted.empty()) {
    manager.recovery_ = RegistryRecovery{aside, whole_list, recovered, std::move(unlisted)};
  }
  if (repaired && whole_list) {
    logging::warn(logging::kTargetIndexer, "索引列表已恢复: {} 个索引（副本中 {} 个，索引目录中 {} 个）", recovered,
                  recovered - from_folders, from_folders);
  } else if (repaired) {
    logging::warn(logging::kTargetIndexer, "索引列表缺少 {} 个索引目录，已找回（副本中 {} 个，索引目录中 {} 个）",
                  recovered, from_copy, from_folders);
  }

  return manager;
}

quillon::Result<void, IoError> IndexManager::save(std::optional<IoError>* copy_error) const {
  if (auto refused = save_refusal()) return IoError(quillon::IoErrorKind::kOther, std::move(*refused));
  return indexer::write_registry(registry_path_, indexer::serialize_registry(indexes_), copy_error);
}

std::optional<std::string> IndexManager::save_refusal() const {
  if (!keep_registry_file_) return std::nullopt;
  return "the unreadable registry " + quillon::path_plain(registry_path_) + " could not be set aside";
}

void IndexManager::fail_next_registry_read_for_testing(int code) { g_registry_read_failure.store(code); }

void IndexManager::remove_unused_files() {
  remove_interrupted_writes(registry_path_);
  remove_interrupted_writes(backup_path(registry_path_));
  for (const auto& [id, info] : indexes_) {
    remove_interrupted_writes(index_dir(id) / indexer::kManifestFile);
    remove_interrupted_writes(index_dir(id) / indexer::kRegistrationFile);
  }
  if (removed_.empty()) return;
  // Neither the registry nor its copy may name an index whose folder is
  // gone: a later repair would bring it back.
  std::optional<IoError> copy_error;
  auto saved = save(&copy_error);
  if (!saved.ok() || copy_error) {
    logging::error(logging::kTargetIndexer, "保存索引列表失败（{}），{} 个已删除索引的目录留到下次启动再删除",
                   saved.ok() ? copy_error->to_string() : saved.error().to_string(), removed_.size());
    return;
  }
  for (const std::string& id : removed_) {
    const std::filesystem::path dir = index_dir(id);
    if (auto removed = indexer::remove_index_folder(dir); !removed.ok()) {
      logging::error(logging::kTargetIndexer, "删除已删除索引的目录 {} 失败: {}", quillon::path_plain(dir),
                     removed.error().to_string());
    } else {
      logging::info(logging::kTargetIndexer, "完成删除索引目录: {}", quillon::path_plain(dir));
    }
  }
}

void IndexManager::note_unlisted_reported() const {
  if (!recovery_) return;
  for (const std::filesystem::path& dir : recovery_->unlisted) {
    if (auto marked = write_file_atomically(dir / indexer::kUnlistedMark, "", kPrivateFileMode); !marked.ok()) {
      logging::warn(logging::kTargetIndexer, "无法在索引目录 {} 中记下已告知用户: {}", quillon::path_plain(dir),
                    marked.error().to_string());
    }
  }
}

std::filesystem::path IndexManager::index_dir(std::string_view id) const { return data_dir_ / kIndicesDir / id; }

// ---- Text form ----

namespace indexer {

quillon::Result<void, IoError> write_registry(const std::filesystem::path& registry_path, std::string_view text,
                                              std::optional<IoError>* copy_error) {
  QUILLON_TRY(write_file_atomically(registry_path, text, kPrivateFileMode));
  const std::filesystem::path copy = backup_path(registry_path);
  if (auto copied = write_file_atomically(copy, text, kPrivateFileMode); !copied.ok()) {
    logging::warn(logging::kTargetIndexer, "写入索引注册表的副本 {} 失败: {}", quillon::path_plain(copy),
                  copied.error().to_string());
    if (copy_error) *copy_error = copied.error();
  }
  return {};
}

quillon::Result<void, IoError> mark_removal(const std::filesystem::path& index_dir) {
  return write_file_atomically(index_dir / kRemovalMark, "", kPrivateFileMode);
}

quillon::Result<void, IoError> remove_index_folder(const std::filesystem::path& index_dir) {
  std::error_code ec;
  std::vector<std::filesystem::path> entries;
  for (std::filesystem::directory_iterator it(index_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename() != kRemovalMark) entries.push_back(it->path());
  }
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return {};
    return IoError::from_os(ec.value());
  }
  for (const std::filesystem::path& entry : entries) {
    std::filesystem::remove_all(entry, ec);
    if (ec) return IoError::from_os(ec.value());
  }
  std::filesystem::remove(index_dir / kRemovalMark, ec);
  if (ec) return IoError::from_os(ec.value());
  std::filesystem::remove(index_dir, ec);
  if (ec) return IoError::from_os(ec.value());
  return {};
}

std::string serialize_registry(const std::map<std::string, IndexInfo>& indexes) {
  quillon::JsonWriter writer(quillon::JsonWriter::Style::kPretty);
  writer.begin_object();
  for (const auto& [key, info] : indexes) {
    writer.key(key);
    write_info(writer, info, kAllFields);
  }
  writer.end_object();
  return writer.take_text();
}

std::string serialize_registration(const IndexInfo& info) {
  quillon::JsonWriter writer(quillon::JsonWriter::Style::kPretty);
  write_info(writer, info, kRegistrationFields);
  return writer.take_text();
}

quillon::Result<IndexInfo, std::string> parse_registration(std::string_view text) {
  quillon::JsonReader reader(text);
  auto parse = [&]() -> quillon::JsonResult<IndexInfo> {
    QUILLON_TRY_ASSIGN(IndexInfo info, read_info(reader, kRegistrationFields));
    QUILLON_TRY(reader.end_of_input());
    return info;
  };
  auto parsed = parse();
  if (!parsed.ok()) return quillon::Err(parsed.error().to_string());
  return std::move(parsed).value();
}

quillon::Result<void, IoError> record_registration(const std::filesystem::path& index_dir, const IndexInfo& info) {
  const std::string text = serialize_registration(info);
  const std::filesystem::path path = index_dir / kRegistrationFile;
  if (auto stored = read_whole_file(path); stored.ok() && *stored == text) return {};
  return write_file_atomically(path, text, kPrivateFileMode);
}

quillon::Result<std::map<std::string, IndexInfo>, std::string> parse_registry(std::string_view text) {
  quillon::JsonReader reader(text);
  std::map<std::string, IndexInfo> out;
  auto parse = [&]() -> quillon::JsonResult<void> {
    QUILLON_TRY(reader.begin_object());
    for (;;) {
      QUILLON_TRY_ASSIGN(auto key, reader.next_key());
      if (!key) break;
      QUILLON_TRY_ASSIGN(IndexInfo info, read_info(reader, kAllFields));
      out.insert_or_assign(std::move(*key), std::move(info));
    }
    QUILLON_TRY(reader.end());
    return reader.end_of_input();
  };
  auto parsed = parse();
  if (!parsed.ok()) return quillon::Err(parsed.error().to_string());
  return out;
}

bool is_version4_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  const char variant = text[19];
  return text[14] == '4' && (variant == '8' || variant == '9' || variant == 'a' || variant == 'b');
}

}  // namespace indexer
}  // namespace nimbat
