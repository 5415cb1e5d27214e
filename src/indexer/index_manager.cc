#include "src/indexer/index_manager.h"

#include <sys/stat.h>

#include <array>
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

quillon::JsonResult<IndexInfo> read_entry(quillon::JsonReader& reader) {
  IndexInfo info;
  std::optional<std::string> folder_path_bytes;
  std::array<bool, kFields.size()> seen{};
  QUILLON_TRY(reader.begin_object("struct IndexInfo"));
  for (;;) {
    QUILLON_TRY_ASSIGN(auto key, reader.next_key());
    if (!key) break;
    size_t field = kFields.size();
    for (size_t i = 0; i < kFields.size(); ++i) {
      if (kFields[i] == *key) field = i;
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
    if (!seen[i]) return reader.error_here("missing field `" + std::string(kFields[i]) + "`");
  }
  // A malformed one leaves the shown path in place: the entry stays, to be
  // deleted by the user, rather than being dropped from the file.
  if (folder_path_bytes) {
    if (auto bytes = indexer::unescape_path_bytes(*folder_path_bytes)) info.folder_path = std::move(*bytes);
  }
  QUILLON_TRY(reader.end());
  return info;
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
// folder that refuses the rename), writes a copy of its `text` there. The
// copy's path, or the error of the copy.
quillon::Result<std::filesystem::path, IoError> set_aside(const std::filesystem::path& registry,
                                                          std::string_view text) {
  const std::filesystem::path aside = aside_path(registry);
  if (::rename(registry.c_str(), aside.c_str()) == 0) return aside;
  QUILLON_TRY(write_file_atomically(aside, text, kPrivateFileMode));
  return aside;
}

}  // namespace

// ---- IndexInfo ----

IndexInfo IndexInfo::for_built_index(std::string id, std::string name, std::string folder_path,
                                     const std::filesystem::path& index_path, uint64_t file_count) {
  uint64_t size = 0;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(
           index_path, std::filesystem::directory_options::skip_permission_denied, ec),
       end;
       !ec && it != end; it.increment(ec)) {
    std::error_code entry_ec;
    if (it->is_regular_file(entry_ec) && !it->is_symlink(entry_ec)) {
      const auto length = it->file_size(entry_ec);
      if (!entry_ec) size += length;
    }
  }
  const uint64_t now = unix_now();
  uint64_t created = now;
  // Read only: a build worker must not rename or rewrite the registry.
  auto text = read_whole_file(IndexManager::default_data_dir() / IndexManager::kRegistryFile);
  if (text.ok() && quillon::lossy_utf8(*text) == *text) {
    auto parsed = indexer::parse_registry(*text);
    if (parsed.ok()) {
      const auto it = parsed->find(id);
      if (it != parsed->end()) created = it->second.created_at;
    }
  }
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

  struct stat st {};
  if (::stat(manager.registry_path_.c_str(), &st) != 0) {
    if (errno == ENOENT) return manager;
    return IoError::last_os_error();
  }
  QUILLON_TRY_ASSIGN(const std::string text, read_whole_file(manager.registry_path_));
  auto parsed = quillon::is_valid_utf8(text)
                    ? indexer::parse_registry(text)
                    : quillon::Result<std::map<std::string, IndexInfo>, std::string>(
                          quillon::Err(std::string("stream did not contain valid UTF-8")));
  if (!parsed.ok()) {
    // Keep the user's file: the next save would otherwise replace it with
    // an empty registry.
    if (auto aside = set_aside(manager.registry_path_, text); aside.ok()) {
      logging::warn(logging::kTargetIndexer, "索引注册表 {} 无法解析（{}），已另存为 {}，以空注册表启动",
                    quillon::path_plain(manager.registry_path_), parsed.error(), quillon::path_plain(*aside));
    } else {
      logging::error(logging::kTargetIndexer, "索引注册表 {} 无法解析（{}），也无法另存（{}），以空注册表启动且不覆盖它",
                     quillon::path_plain(manager.registry_path_), parsed.error(), aside.error().to_string());
      manager.keep_registry_file_ = true;
    }
    return manager;
  }
  for (auto& [key, info] : *parsed) {
    if (auto problem = entry_problem(key, info, manager.data_dir_)) {
      logging::warn(logging::kTargetIndexer, "忽略无效的索引注册项 {}: {}", key, *problem);
      continue;
    }
    manager.indexes_.emplace(key, std::move(info));
  }
  return manager;
}

quillon::Result<void, IoError> IndexManager::save() const {
  if (auto refused = save_refusal()) return IoError(quillon::IoErrorKind::kOther, std::move(*refused));
  return write_file_atomically(registry_path_, indexer::serialize_registry(indexes_), kPrivateFileMode);
}

std::optional<std::string> IndexManager::save_refusal() const {
  if (!keep_registry_file_) return std::nullopt;
  return "the unreadable registry " + quillon::path_plain(registry_path_) + " could not be set aside";
}

void IndexManager::remove_unused_files() const {
  if (keep_registry_file_) return;
  remove_interrupted_writes(registry_path_);
  for (const auto& [id, info] : indexes_) remove_interrupted_writes(index_dir(id) / indexer::kManifestFile);
  std::error_code ec;
  const std::filesystem::path indices = data_dir_ / kIndicesDir;
  for (std::filesystem::directory_iterator it(indices, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code type_ec;
    // Only what this program makes there: a real folder named like an id.
    if (!indexer::is_version4_uuid(name) || indexes_.contains(name) || !it->is_directory(type_ec) ||
        it->is_symlink(type_ec)) {
      continue;
    }
    std::error_code removed_ec;
    std::filesystem::remove_all(it->path(), removed_ec);
    if (removed_ec) {
      logging::error(logging::kTargetIndexer, "删除未登记的索引目录 {} 失败: {}", quillon::path_plain(it->path()),
                     removed_ec.message());
    } else {
      logging::info(logging::kTargetIndexer, "删除未登记的索引目录: {}", quillon::path_plain(it->path()));
    }
  }
}

std::filesystem::path IndexManager::index_dir(std::string_view id) const { return data_dir_ / kIndicesDir / id; }

// ---- Text form ----

namespace indexer {

std::string serialize_registry(const std::map<std::string, IndexInfo>& indexes) {
  quillon::JsonWriter writer(quillon::JsonWriter::Style::kPretty);
  writer.begin_object();
  for (const auto& [key, info] : indexes) {
    writer.key(key);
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
    writer.key("index_path");
    writer.write_string(info.index_path);
    writer.key("file_count");
    writer.write_u64(info.file_count);
    writer.key("created_at");
    writer.write_u64(info.created_at);
    writer.key("updated_at");
    writer.write_u64(info.updated_at);
    writer.key("size_bytes");
    writer.write_u64(info.size_bytes);
    writer.end_object();
  }
  writer.end_object();
  return writer.take_text();
}

quillon::Result<std::map<std::string, IndexInfo>, std::string> parse_registry(std::string_view text) {
  quillon::JsonReader reader(text);
  std::map<std::string, IndexInfo> out;
  auto parse = [&]() -> quillon::JsonResult<void> {
    QUILLON_TRY(reader.begin_object());
    for (;;) {
      QUILLON_TRY_ASSIGN(auto key, reader.next_key());
      if (!key) break;
      QUILLON_TRY_ASSIGN(IndexInfo info, read_entry(reader));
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
