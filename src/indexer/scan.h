// The folder scan: one registered folder to the sorted list of files its
// index is to contain.
//
// The walk follows symbolic links, descends into every folder (a folder
// that is already one of the current folder's ancestors, reached again
// through a link, is not entered twice), keeps regular files whose
// extension is indexable, optionally drops files inside development and
// cache folders, and records each kept file's size and last-write time.
// A folder below the folder that cannot be read (listed, or searched: the
// files of a folder without the execute right cannot be opened) is left out
// with everything in it and named with the reason, so that the build can
// report it as it reports a file it cannot read; a folder whose files the
// development filter drops anyway is not named. Other entries that cannot
// be read (broken links, link loops) are left out silently. The program's
// own folders (its data directory and its log folder) are never entered,
// so a folder that contains them never indexes the program's own files.
//
// Paths are kept as the file system gives them (any bytes); they become
// text only where text is needed (the manifest key, the `path` field).
//
// Includes the standard library only. Runs on the calling thread (a build
// worker); nothing is shared between calls.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace nimbat::indexer {

struct ScannedFile {
  // The folder exactly as given, then the names below it joined by "/"
  // (none added after a folder that ends with "/").
  std::filesystem::path path;
  uint64_t size = 0;
  // Last-write time in whole milliseconds since the Unix epoch (truncated).
  uint64_t modified_ms = 0;

  bool operator==(const ScannedFile&) const = default;
};

// A folder below the scanned folder that could not be read.
struct UnreadableFolder {
  std::filesystem::path path;  // as ScannedFile::path is formed
  std::string error;           // the operating system's error text

  bool operator==(const UnreadableFolder&) const = default;
};

// True when `component` equals one of the 21 development and cache folder
// patterns, or ends with one (leading "*" of a pattern removed): "rebuild"
// matches "build", "myenv" matches "env"; the test is case-sensitive.
bool is_dev_dir_component(std::string_view component);

// Path order of the scan: component by component ("/" separates and is
// never compared as a character), each pair of components byte by byte, a
// proper prefix first, a path whose components lead the other's first.
bool path_component_less(std::string_view a, std::string_view b);

// A walk of a folder, one kept file at a time.
class FolderWalk {
 public:
  // `excluded`: folders never entered (compared by identity, so any
  // spelling or link reaching them counts); missing ones are ignored.
  FolderWalk(std::string folder, bool filter_dev_dir, const std::vector<std::filesystem::path>& excluded = {});
  ~FolderWalk();
  FolderWalk(const FolderWalk&) = delete;
  FolderWalk& operator=(const FolderWalk&) = delete;

  // Why the folder itself could not be read (it does not exist, is not
  // readable, ...); nothing while the folder was read. Known once the
  // first next() call has returned.
  const std::optional<std::string>& folder_error() const { return folder_error_; }
  // The folders below that could not be read so far, in walk order.
  const std::vector<UnreadableFolder>& unreadable_folders() const { return unreadable_folders_; }

  // The next kept file, its path as plain text; false at the end of the
  // walk. Entries that are not kept are consumed inside the call.
  bool next(std::string& path, uint64_t& size, uint64_t& modified_ms);

  struct Dir;
  struct Ancestor;

 private:

  std::string folder_;
  bool filter_dev_dir_;
  std::vector<std::pair<dev_t, ino_t>> excluded_;
  bool started_ = false;
  std::optional<std::string> folder_error_;
  std::vector<UnreadableFolder> unreadable_folders_;
  std::vector<std::unique_ptr<Dir>> stack_;
};

// The kept files of a whole scan, held compactly: a build keeps the list of
// every file of its folder from the scan to the manifest it writes last, so
// a file costs its name below the folder and 24 bytes here, not a path
// object of its own (which costs some 250 bytes more, split into parts).
class ScannedFiles {
 public:
  // `prefix`: the text every path added starts with (the folder and its
  // separator).
  explicit ScannedFiles(std::string prefix = {}) : prefix_(std::move(prefix)) {}

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  // REQUIRES (for the six): i < size().
  std::string path(size_t i) const { return prefix_ + std::string(name(i)); }
  // The path's bytes after the prefix.
  std::string_view name(size_t i) const {
    const uint64_t start = i == 0 ? 0 : entries_[i - 1].name_end;
    return std::string_view(names_).substr(start, entries_[i].name_end - start);
  }
  // path(i) compared with `text` as bytes (<0, 0, >0), without making the
  // path.
  int compare_path(size_t i, std::string_view text) const;
  uint64_t file_size(size_t i) const { return entries_[i].size; }
  uint64_t modified_ms(size_t i) const { return entries_[i].modified_ms; }
  ScannedFile file(size_t i) const { return ScannedFile{path(i), file_size(i), modified_ms(i)}; }

  // Appends a file; a path that does not start with the prefix is only
  // accepted as the first one (a folder given as a file), which clears the
  // prefix.
  void push_back(std::string_view path, uint64_t size, uint64_t modified_ms);
  // Into path_component_less order, stable.
  void sort();
  // The plain list (every path its own object).
  std::vector<ScannedFile> to_vector() const;

 private:
  struct Entry {
    uint64_t name_end;  // in names_; the name starts where the previous one ends
    uint64_t size;
    uint64_t modified_ms;
  };

  std::string prefix_;
  std::string names_;
  std::vector<Entry> entries_;
};

// What a scan found, why the folder itself could not be read, and the
// folders below it that could not be.
struct FolderScan {
  ScannedFiles files;
  std::optional<std::string> folder_error;
  std::vector<UnreadableFolder> unreadable_folders;
};

// The whole walk, files and unreadable folders each sorted by
// path_component_less (stable); logs INFO "扫描完成，找到 {} 个文件". Once
// `stop` is requested the walk ends at its next file and what it found so
// far comes back unsorted, unlogged.
FolderScan scan_folder_checked(std::string_view folder, bool filter_dev_dir,
                               const std::vector<std::filesystem::path>& excluded = {},
                               std::stop_token stop = {});

// The same, for callers that cannot tell an empty folder from an unreadable
// one and need not.
std::vector<ScannedFile> scan_folder(std::string_view folder, bool filter_dev_dir,
                                     const std::vector<std::filesystem::path>& excluded = {});

}  // namespace nimbat::indexer
