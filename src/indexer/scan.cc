#include "src/indexer/scan.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "engine/common/io_error.h"
#include "engine/common/panic.h"
#include "engine/common/utf8.h"
#include "src/indexer/file_types.h"
#include "src/main/logging.h"

namespace nimbat::indexer {

// Outside the anonymous namespace: FolderWalk::Dir, which has external
// linkage, holds a list of these.
struct FolderWalkEntry {
  std::string name;
  unsigned char type;  // d_type
};

namespace {

constexpr std::array<std::string_view, 21> kDevDirPatterns = {
    ".venv",     ".env",      "venv",     "env",    "__pycache__", ".pytest_cache", ".mypy_cache",
    ".tox",      "node_modules", ".git",  ".idea",  ".vscode",     "dist",          "build",
    "target",    ".gradle",   ".cache",   "tmp",    "temp",        ".egg-info",     "*.egg-info",
};

std::string join(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// The last component of `path` (the text after the last "/").
std::string_view file_name(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The name's extension passes only when it is valid text and indexable.
bool has_indexable_extension(std::string_view name) {
  const auto extension = path_extension(name);
  return extension && quillon::is_valid_utf8(*extension) && is_indexable_extension(*extension);
}

// Whole milliseconds since the epoch; nothing before 1970.
std::optional<uint64_t> modified_ms(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return std::nullopt;
  return static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
}

std::string os_error_text(int code) { return quillon::IoError::from_os(code).to_string(); }

}  // namespace

struct FolderWalk::Ancestor {
  dev_t dev;
  ino_t ino;
  std::shared_ptr<const Ancestor> parent;
};

struct FolderWalk::Dir {
  std::string path;
  std::vector<FolderWalkEntry> entries;
  size_t next = 0;
  std::shared_ptr<const Ancestor> ancestors;  // this folder first
  bool dev_matched = false;                   // a component below the root matched
};

namespace {

// Opens the folder `path`, identifies it and reads its names. `skip` is
// asked with the folder's identity before anything is read; a folder it
// refuses gives an empty listing and `*refused` set.
template <class Skip>
quillon::Result<std::vector<FolderWalkEntry>, int> read_folder(const std::string& path, struct stat* st, Skip skip,
                                                     bool* refused) {
  *refused = false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return quillon::Err(errno);
  if (::fstat(fd, st) != 0) {
    const int code = errno;
    ::close(fd);
    return quillon::Err(code);
  }
  if (skip(*st)) {
    ::close(fd);
    *refused = true;
    return std::vector<FolderWalkEntry>{};
  }
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    const int code = errno;
    ::close(fd);
    return quillon::Err(code);
  }
  std::vector<FolderWalkEntry> entries;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (!entry) break;
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    entries.push_back(FolderWalkEntry{std::string(name), entry->d_type});
  }
  int code = errno;
  // A folder that can be listed but not searched gives names whose files
  // cannot be opened: it is as unreadable as one that cannot be listed.
  struct stat probe {};
  if (code == 0 && !entries.empty() &&
      ::fstatat(::dirfd(dir), entries.front().name.c_str(), &probe, AT_SYMLINK_NOFOLLOW) != 0 && errno == EACCES) {
    code = EACCES;
  }
  ::closedir(dir);
  // A listing cut short by an error counts as unreadable as a whole.
  if (code != 0) return quillon::Err(code);
  return entries;
}

}  // namespace

bool is_dev_dir_component(std::string_view component) {
  for (std::string_view pattern : kDevDirPatterns) {
    if (component == pattern) return true;
    while (!pattern.empty() && pattern.front() == '*') pattern.remove_prefix(1);
    if (component.ends_with(pattern)) return true;
  }
  return false;
}

bool path_component_less(std::string_view a, std::string_view b) {
  size_t i = 0;
  size_t j = 0;
  for (;;) {
    while (i < a.size() && a[i] == '/') ++i;
    while (j < b.size() && b[j] == '/') ++j;
    if (i >= a.size() || j >= b.size()) return i >= a.size() && j < b.size();
    size_t i_end = a.find('/', i);
    if (i_end == std::string_view::npos) i_end = a.size();
    size_t j_end = b.find('/', j);
    if (j_end == std::string_view::npos) j_end = b.size();
    // string_view compares bytes as unsigned characters.
    const int order = a.substr(i, i_end - i).compare(b.substr(j, j_end - j));
    if (order != 0) return order < 0;
    i = i_end;
    j = j_end;
  }
}

FolderWalk::FolderWalk(std::string folder, bool filter_dev_dir, const std::vector<std::filesystem::path>& excluded)
    : folder_(std::move(folder)), filter_dev_dir_(filter_dev_dir) {
  for (const auto& path : excluded) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) excluded_.emplace_back(st.st_dev, st.st_ino);
  }
}

FolderWalk::~FolderWalk() = default;

bool FolderWalk::next(std::string& out_path, uint64_t& out_size, uint64_t& out_modified_ms) {
  FolderWalk& walk = *this;
  const auto kept = [&](std::string path, const struct stat& st, uint64_t ms) {
    out_path = std::move(path);
    out_size = static_cast<uint64_t>(st.st_size);
    out_modified_ms = ms;
    return true;
  };
  const auto is_excluded = [&walk](const struct stat& st) {
    return std::find(walk.excluded_.begin(), walk.excluded_.end(), std::make_pair(st.st_dev, st.st_ino)) !=
           walk.excluded_.end();
  };

  if (!walk.started_) {
    walk.started_ = true;
    struct stat st {};
    if (::stat(walk.folder_.c_str(), &st) != 0) {
      walk.folder_error_ = os_error_text(errno);
      return false;
    }
    if (S_ISREG(st.st_mode)) {
      // A file given as the folder is the walk's only entry.
      const auto ms = modified_ms(st);
      if (!has_indexable_extension(file_name(walk.folder_)) || !ms) return false;
      return kept(walk.folder_, st, *ms);
    }
    if (!S_ISDIR(st.st_mode)) return false;
    struct stat dir_st {};
    bool refused = false;
    auto entries = read_folder(walk.folder_, &dir_st, is_excluded, &refused);
    if (!entries.ok()) {
      walk.folder_error_ = os_error_text(entries.error());
      return false;
    }
    if (refused) return false;
    auto root = std::make_unique<FolderWalk::Dir>();
    root->path = walk.folder_;
    root->entries = std::move(entries).value();
    root->ancestors = std::make_shared<const FolderWalk::Ancestor>(FolderWalk::Ancestor{dir_st.st_dev, dir_st.st_ino, nullptr});
    walk.stack_.push_back(std::move(root));
  }

  while (!walk.stack_.empty()) {
    FolderWalk::Dir& dir = *walk.stack_.back();
    if (dir.next >= dir.entries.size()) {
      walk.stack_.pop_back();
      continue;
    }
    const FolderWalkEntry& entry = dir.entries[dir.next++];
    const std::string path = join(dir.path, entry.name);
    const bool dev_matched =
        dir.dev_matched ||
        (walk.filter_dev_dir_ && quillon::is_valid_utf8(entry.name) && is_dev_dir_component(entry.name));

    unsigned char type = entry.type;
    struct stat st {};
    bool have_stat = false;
    if (type == DT_LNK || type == DT_UNKNOWN) {
      // Links count as what they lead to; a broken one is dropped.
      if (::stat(path.c_str(), &st) != 0) continue;
      have_stat = true;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
    }

    if (type == DT_DIR) {
      // Filtered folders are still entered: each file below is dropped on
      // its own test.
      const auto ancestors = dir.ancestors;
      const auto skip = [&](const struct stat& folder_st) {
        if (is_excluded(folder_st)) return true;
        for (const FolderWalk::Ancestor* a = ancestors.get(); a; a = a->parent.get()) {
          if (a->dev == folder_st.st_dev && a->ino == folder_st.st_ino) return true;  // a link loop
        }
        return false;
      };
      struct stat dir_st {};
      bool refused = false;
      auto entries = read_folder(path, &dir_st, skip, &refused);
      if (!entries.ok()) {
        // A folder gone since its parent was listed held nothing to report.
        const int error = entries.error();
        if (!dev_matched && error != ENOENT && error != ENOTDIR) {
          walk.unreadable_folders_.push_back(UnreadableFolder{path, os_error_text(error)});
        }
        continue;
      }
      if (refused) continue;
      auto child = std::make_unique<FolderWalk::Dir>();
      child->path = path;
      child->entries = std::move(entries).value();
      child->ancestors =
          std::make_shared<const FolderWalk::Ancestor>(FolderWalk::Ancestor{dir_st.st_dev, dir_st.st_ino, ancestors});
      child->dev_matched = dev_matched;
      walk.stack_.push_back(std::move(child));  // `dir` is not used after this
      continue;
    }
    if (dev_matched || type != DT_REG) continue;
    if (!has_indexable_extension(entry.name)) continue;
    // The metadata read comes last, so names dropped above cost nothing more.
    if (!have_stat && ::stat(path.c_str(), &st) != 0) continue;
    if (!S_ISREG(st.st_mode)) continue;
    const auto ms = modified_ms(st);
    if (!ms) continue;
    return kept(path, st, *ms);
  }
  return false;
}

void ScannedFiles::push_back(std::string_view path, uint64_t size, uint64_t modified_ms) {
  if (!path.starts_with(prefix_)) {
    if (!entries_.empty()) quillon::panic("a scanned path outside the folder");
    prefix_.clear();
  }
  names_.append(path.substr(prefix_.size()));
  entries_.push_back(Entry{names_.size(), size, modified_ms});
}

int ScannedFiles::compare_path(size_t i, std::string_view text) const {
  const std::string_view head = text.substr(0, std::min(text.size(), prefix_.size()));
  if (const int order = std::string_view(prefix_).compare(head); order != 0) return order;
  return name(i).compare(text.substr(head.size()));
}

void ScannedFiles::sort() {
  // The prefix is the same for every path and ends with a separator, so the
  // names below it compare as the whole paths do.
  std::vector<uint32_t> order(entries_.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t a, uint32_t b) { return path_component_less(name(a), name(b)); });
  std::string names;
  names.reserve(names_.size());
  std::vector<Entry> entries;
  entries.reserve(entries_.size());
  for (const uint32_t i : order) {
    names.append(name(i));
    entries.push_back(Entry{names.size(), entries_[i].size, entries_[i].modified_ms});
  }
  names_ = std::move(names);
  entries_ = std::move(entries);
}

std::vector<ScannedFile> ScannedFiles::to_vector() const {
  std::vector<ScannedFile> files;
  files.reserve(size());
  for (size_t i = 0; i < size(); ++i) files.push_back(file(i));
  return files;
}

FolderScan scan_folder_checked(std::string_view folder, bool filter_dev_dir,
                               const std::vector<std::filesystem::path>& excluded, std::stop_token stop) {
  FolderWalk walk(std::string(folder), filter_dev_dir, excluded);
  const bool ends_with_separator = !folder.empty() && folder.back() == '/';
  FolderScan scan{ScannedFiles(std::string(folder) + (ends_with_separator ? "" : "/")), std::nullopt, {}};
  std::string path;
  uint64_t size = 0;
  uint64_t ms = 0;
  while (!stop.stop_requested() && walk.next(path, size, ms)) scan.files.push_back(path, size, ms);
  if (stop.stop_requested()) return scan;
  scan.folder_error = walk.folder_error();
  scan.unreadable_folders = walk.unreadable_folders();
  scan.files.sort();
  std::stable_sort(scan.unreadable_folders.begin(), scan.unreadable_folders.end(),
                   [](const auto& a, const auto& b) { return path_component_less(a.path.native(), b.path.native()); });
  logging::info(logging::kTargetIndexer, "扫描完成，找到 {} 个文件", scan.files.size());
  return scan;
}

std::vector<ScannedFile> scan_folder(std::string_view folder, bool filter_dev_dir,
                                     const std::vector<std::filesystem::path>& excluded) {
  return scan_folder_checked(folder, filter_dev_dir, excluded).files.to_vector();
}

}  // namespace nimbat::indexer
