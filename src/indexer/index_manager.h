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
// No registration is lost to a damaged file. Every save writes the list
// twice, "indexes.json" and its copy "indexes.json.bak", each through a
// temporary file and a rename; and every index folder carries its own
// registration ("registration.json": id, name, folder_path with
// folder_path_bytes where needed, created_at), written by its builds. A
// registry file that cannot be used, whatever the reason (not UTF-8, does
// not parse, cannot be read at all, a folder in its place), is set aside
// (renamed, or copied when it cannot be renamed) and the list is rebuilt
// from the copy and from the index folders' registrations. A readable list
// that does not name every index folder is completed the same way. When
// even the setting aside fails, the error is logged and save() refuses to
// replace the file. Entries whose id is not a version-4 UUID, or whose
// index_path is not "<data dir>/indices/<id>", are left out with a warning,
// because deleting an index removes its index_path recursively.
//
// An index folder goes only because its user deleted its index: the
// deletion first writes the mark "removal.mark" into the folder, and a
// folder found with it is finished off at the next start (its index not
// listed, whatever the lists say). Being named by no list is never a
// reason to remove a folder: one that neither the registry, its copy nor
// its own registration names stays where it is, unlisted, and the user is
// told of it once ("unlisted.mark" in the folder remembers that).
//
// The copy is the last good list, which the next repair may need: a
// repaired list names every index the copy names (those whose folders are
// gone included) but the ones whose deletion was cut short, so a save may
// replace the copy with it.
//
// Thread safety: an IndexManager belongs to one thread (the UI thread);
// IndexInfo::for_built_index, write_registry, the registration and the
// folder functions only touch files and may run on any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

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
  // created_at is stored_created_at's (now when nothing is stored). Never
  // fails.
  static IndexInfo for_built_index(std::string id, std::string name, std::string folder_path,
                                   const std::filesystem::path& index_path, uint64_t file_count);
  // The creation time of `id` as stored: the registration in `index_path`,
  // else the entry of "indexes.json" in the default data directory; nothing
  // when neither can be read or names `id`.
  static std::optional<uint64_t> stored_created_at(std::string_view id, const std::filesystem::path& index_path);
};

// What load repaired, and what the user is to be told.
struct RegistryRecovery {
  // Where the unusable file was set aside; nothing when it was missing, was
  // readable or could not be set aside.
  std::optional<std::filesystem::path> set_aside;
  // True when the whole list was recovered ("indexes.json" unusable, or
  // missing while something was found); false when a readable list lacked
  // some index folders.
  bool whole_list = true;
  // The entries of the recovered list (whole_list), or those added to it.
  size_t recovered = 0;
  // Index folders that nothing names and whose own files do not tell which
  // folder they index, not yet reported: kept, unlisted.
  std::vector<std::filesystem::path> unlisted;

  // Whether the list in memory differs from the file and is to be saved.
  bool changed_list() const { return whole_list || recovered > 0; }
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

  // Writes the registry and its copy (write_registry); the copy's error,
  // if any, goes to `copy_error` when given. Refused (the file kept as it
  // is) when save_refusal() says why.
  quillon::Result<void, quillon::IoError> save(std::optional<quillon::IoError>* copy_error = nullptr) const;
  // Why the registry file must not be replaced: load found it unreadable
  // and could not set it aside. Whoever writes the registry asks first.
  std::optional<std::string> save_refusal() const;

  // Set when the list was repaired ("indexes.json" unusable, or missing
  // while its copy or an index folder's registration was found, or lacking
  // index folders) or an unlisted index folder was found: the user is to be
  // told, once, and a changed list saved.
  const std::optional<RegistryRecovery>& recovery() const { return recovery_; }
  // Whether "indexes.json" was read whole, every entry taken.
  bool read_cleanly() const { return read_cleanly_; }

  // Finishes the deletions that were cut short: the registry and its copy
  // are saved without their indexes, then their folders removed (kept, to
  // be tried again at the next start, when the save fails). Also removes
  // the temporary files of interrupted writes of the registry, of its copy
  // and of each entry's manifest and registration. Failures are logged.
  void remove_unused_files();
  // Remembers in each folder of recovery()->unlisted that the user was told
  // of it, so that no later start tells again.
  void note_unlisted_reported() const;

  // Makes the next read of "indexes.json" fail with the OS error `code`,
  // as an I/O error or a file its user may not read would.
  static void fail_next_registry_read_for_testing(int code);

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
  bool read_cleanly_ = false;
  std::optional<RegistryRecovery> recovery_;
  // Indexes whose folders carry the removal mark: not listed, their folders
  // to be removed.
  std::set<std::string> removed_;
  // The file on disk could not be read and could not be set aside: it is
  // neither replaced nor taken as the list of indexes.
  bool keep_registry_file_ = false;
};

namespace indexer {

// The copy of "indexes.json" beside it, and the registration file in each
// index folder.
inline constexpr std::string_view kRegistryBackupFile = "indexes.json.bak";
inline constexpr std::string_view kRegistrationFile = "registration.json";
// The marks an index folder may carry (empty files): its index was deleted
// and the folder is to go; the user was told that it is kept unlisted.
inline constexpr std::string_view kRemovalMark = "removal.mark";
inline constexpr std::string_view kUnlistedMark = "unlisted.mark";

// Writes the registry text `text` to `registry_path`, then to its copy
// beside it, each through a temporary file, a sync and a rename.
// The error is that of the registry file (the copy is then not written); a
// copy that cannot be written is logged, and its error put in `copy_error`
// when given.
quillon::Result<void, quillon::IoError> write_registry(const std::filesystem::path& registry_path,
                                                       std::string_view text,
                                                       std::optional<quillon::IoError>* copy_error = nullptr);

// Writes the removal mark into the index folder `index_dir`, synced, before
// anything else of a deletion happens.
quillon::Result<void, quillon::IoError> mark_removal(const std::filesystem::path& index_dir);
// Removes the index folder `index_dir` with everything in it, its removal
// mark last, so that a removal that stops half-way is taken up again. A
// folder that is not there counts as removed.
quillon::Result<void, quillon::IoError> remove_index_folder(const std::filesystem::path& index_dir);

// The registration of an index as its folder keeps it: id, name,
// folder_path (with folder_path_bytes where it is not UTF-8) and created_at,
// pretty-printed like the registry.
std::string serialize_registration(const IndexInfo& info);
// The registration's four members (the other fields zero or empty), or why
// the text cannot be used.
quillon::Result<IndexInfo, std::string> parse_registration(std::string_view text);
// Writes the registration of `info` into `index_dir` unless the folder
// already holds exactly that text.
quillon::Result<void, quillon::IoError> record_registration(const std::filesystem::path& index_dir,
                                                            const IndexInfo& info);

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
