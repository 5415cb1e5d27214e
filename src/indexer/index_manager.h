// The index registry: one IndexInfo per indexed folder, kept in memory by
// the IndexManager that the main window owns, and stored as "indexes.json"
// in the data directory ($XDG_DATA_HOME/Korvane, by default
// ~/.local/share/Korvane; ./Korvane when neither that nor $HOME is known).
//
// "indexes.json" is a pretty-printed JSON object from index id to the entry's
// eight members in field order, two blanks of indentation, "{}" when empty,
// no final line feed. A folder_path that is not valid UTF-8 is written with
// U+FFFD for each invalid sequence, followed by a ninth member,
// "folder_path_bytes", holding its bytes escaped (see path_bytes.h); reading
// takes the bytes from there, so the path round-trips:
//   {
//     "9b2f...": {
//       "id": "9b2f...",
//       "name": "docs",
//       ...
//       "size_bytes": 1024
//     }
//   }
//
// Loading protects what it cannot use instead of letting the next save
// overwrite it: a file that does not parse is renamed aside (with a warning)
// and the registry starts empty; entries whose id is not a version-4 UUID, or
// whose index_path is not "<data dir>/indices/<id>", are left out with a
// warning, because deleting an index removes its index_path recursively.
//
// Thread safety: an IndexManager belongs to one thread (the UI thread);
// IndexInfo::for_built_index only reads files and may run on any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "engine/common/io_error.h"
#include "engine/common/result.h"

namespace nimbat {

struct IndexInfo {
  std::string id;
  std::string name;
  std::string folder_path;
  std::string index_path;
  uint64_t file_count = 0;
  uint64_t created_at = 0;
  uint64_t updated_at = 0;
  uint64_t size_bytes = 0;

  bool operator==(const IndexInfo&) const = default;

  // The entry of a finished build or update: size_bytes counts the regular
  // files under `index_path` (links not followed), updated_at is now, and
  // created_at is the one stored in "indexes.json" for `id` (now when the
  // file has no such entry or cannot be read). Never fails.
  static IndexInfo for_built_index(std::string id, std::string name, std::string folder_path,
                                   const std::filesystem::path& index_path, uint64_t file_count);
};

class IndexManager {
 public:
  static constexpr std::string_view kRegistryFile = "indexes.json";
  static constexpr std::string_view kDataDirName = "Korvane";
  static constexpr std::string_view kIndicesDir = "indices";

  // The data directory in the per-user data folder.
  static std::filesystem::path default_data_dir();

  // Loads the registry of default_data_dir(), creating the directory.
  static quillon::Result<IndexManager, quillon::IoError> load();
  // The same for the data directory `data_dir`.
  static quillon::Result<IndexManager, quillon::IoError> load_from(std::filesystem::path data_dir);

  // Writes the registry through a temporary file and a rename.
  quillon::Result<void, quillon::IoError> save() const;

  const std::filesystem::path& registry_path() const { return registry_path_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  // By index id; the owner inserts every entry under its own id.
  std::map<std::string, IndexInfo>& indexes() { return indexes_; }
  const std::map<std::string, IndexInfo>& indexes() const { return indexes_; }

  // The index directory of `id`: <data dir>/indices/<id>.
  std::filesystem::path index_dir(std::string_view id) const;

 private:
  std::filesystem::path registry_path_;
  std::filesystem::path data_dir_;
  std::map<std::string, IndexInfo> indexes_;
};

namespace indexer {

// The registry's text for `indexes` (see the file comment).
std::string serialize_registry(const std::map<std::string, IndexInfo>& indexes);
// The entries of a registry text, or the reason it cannot be used. Later
// duplicates of an id replace earlier ones; extra members are ignored.
quillon::Result<std::map<std::string, IndexInfo>, std::string> parse_registry(std::string_view text);

// 36 characters, lower-case hexadecimal in groups of 8-4-4-4-12, version
// digit 4 and the RFC 4122 variant.
bool is_version4_uuid(std::string_view text);

}  // namespace indexer
}  // namespace nimbat
