#include "src/indexer/scan.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "engine/common/io_error.h"
#include "engine/common/testing/test_util.h"
#include "src/main/testing_log_capture.h"

namespace nimbat::indexer {
namespace {

namespace fs = std::filesystem;
using quillon::testing_util::TempFolder;
using quillon::testing_util::write_file;
using testing_util::LogCapture;

// Creates `relative` (with its folders) under `root`.
void touch(const fs::path& root, const std::string& relative, std::string_view content = "x") {
  fs::create_directories((root / relative).parent_path());
  write_file(root / relative, content);
}

void set_mtime(const fs::path& path, int64_t seconds, int64_t nanoseconds) {
  const struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// The scanned paths relative to `root`, in scan order.
std::vector<std::string> relative_paths(const std::vector<ScannedFile>& files, const fs::path& root) {
  std::vector<std::string> out;
  const std::string prefix = root.string() + "/";
  for (const auto& f : files) {
    const std::string& p = f.path.native();
    out.push_back(p.starts_with(prefix) ? p.substr(prefix.size()) : p);
  }
  return out;
}

TEST(DevDirComponentTest, EqualOrEndingWithAPattern) {
  for (std::string_view yes : {"node_modules", "rebuild", "myenv", "subtarget", "x.egg-info", ".egg-info", ".git",
                               "__pycache__", "tmp", "mytemp", "dist", ".venv"}) {
    EXPECT_TRUE(is_dev_dir_component(yes)) << yes;
  }
  for (std::string_view no : {"Build", "Node_Modules", "builder", "src", "docs", "envs", "egg-info", ""}) {
    EXPECT_FALSE(is_dev_dir_component(no)) << no;
  }
}

TEST(PathOrderTest, ComponentByComponent) {
  // A component that is a prefix of the other sorts first, so the files of
  // a folder come before a sibling whose name extends the folder's.
  EXPECT_TRUE(path_component_less("/f/a/b.txt", "/f/a-b.txt"));
  EXPECT_FALSE(path_component_less("/f/a-b.txt", "/f/a/b.txt"));
  EXPECT_TRUE(path_component_less("/f/a/b.txt", "/f/a.b/c.txt"));
  EXPECT_TRUE(path_component_less("/f/B.txt", "/f/a.txt"));  // byte order
  EXPECT_TRUE(path_component_less("/f/a", "/f/a/b"));
  EXPECT_FALSE(path_component_less("/f/a", "/f/a"));
  EXPECT_TRUE(path_component_less("/f/\x7f", "/f/\xc3\xa9"));  // bytes compare unsigned
  // The whole texts would sort the other way: '-' (0x2d) < '/' (0x2f).
  EXPECT_LT(std::string("/f/a-b.txt"), std::string("/f/a/b.txt"));
}

// The compact list of a build: each path is the folder's prefix and a
// name, sorted as the whole paths are, and compared with any text as the
// whole path would be.
TEST(ScannedFilesTest, PathsSortAndCompareAsWholePaths) {
  ScannedFiles files("/f/");
  for (const char* path : {"/f/a-b.txt", "/f/a/b.txt", "/f/B.txt", "/f/a.b/c.md"}) files.push_back(path, 1, 2);
  files.sort();
  std::vector<std::string> paths;
  for (size_t i = 0; i < files.size(); ++i) paths.push_back(files.path(i));
  EXPECT_EQ(paths, (std::vector<std::string>{"/f/B.txt", "/f/a/b.txt", "/f/a-b.txt", "/f/a.b/c.md"}));
  EXPECT_EQ(files.name(1), "a/b.txt");
  EXPECT_EQ(files.file(1), (ScannedFile{"/f/a/b.txt", 1, 2}));

  const auto sign = [](int order) { return (order > 0) - (order < 0); };
  // (text, sign of path(1) = "/f/a/b.txt" compared with it)
  const std::vector<std::pair<std::string, int>> cases = {
      {"/f/a/b.txt", 0},  {"/f/a/b.txu", -1}, {"/f/a/b.tx", 1}, {"/f/a/b.txt/", -1}, {"/f/", 1},
      {"/f", 1},          {"", 1},            {"/g", -1},       {"/e/a/b.txt", 1},   {std::string("\0/f", 3), 1},
      {"/f/a/bÃ©", -1},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(sign(files.compare_path(1, text)), expected) << text;
    EXPECT_EQ(sign(files.path(1).compare(text)), expected) << text;
  }

  // A folder given as a file: its path is the only one, whole.
  ScannedFiles single("/f/a.txt/");
  single.push_back("/f/a.txt", 5, 6);
  EXPECT_EQ(single.path(0), "/f/a.txt");
  EXPECT_EQ(single.compare_path(0, "/f/a.txt"), 0);
}

TEST(ScanTest, MissingAndEmptyFolders) {
  TempFolder dir;
  LogCapture log;
  auto missing = scan_folder_checked((dir.path() / "nope").string(), false);
  EXPECT_TRUE(missing.files.empty());
  EXPECT_TRUE(missing.folder_error.has_value());
  fs::create_directories(dir.path() / "empty");
  auto empty = scan_folder_checked((dir.path() / "empty").string(), false);
  EXPECT_TRUE(empty.files.empty());
  EXPECT_FALSE(empty.folder_error.has_value());
  EXPECT_EQ(log.messages(LogLevel::kInfo),
            (std::vector<std::string>{"扫描完成，找到 0 个文件", "扫描完成，找到 0 个文件"}));
  EXPECT_EQ(log.records().front().target, "nimbat_search::indexer");
}

TEST(ScanTest, ExtensionsNamesAndOrder) {
  TempFolder dir;
  const fs::path root = dir.path() / "docs";
  for (const char* name : {"README", ".gitignore", "notes.", "archive.tar.gz", "photo.jpeg", "Report.PDF", "a.b.TXT",
                           "a-b.txt", "a/b.txt", "a.b/c.md", "B.txt", "deep/er/still/x.rs"}) {
    touch(root, name);
  }
  fs::create_directories(root / "folder.txt");  // a folder with a file's name
  const auto files = scan_folder(root.string(), false);
  EXPECT_EQ(relative_paths(files, root),
            (std::vector<std::string>{"B.txt", "Report.PDF", "a/b.txt", "a-b.txt", "a.b/c.md", "a.b.TXT",
                                      "deep/er/still/x.rs"}));
}

TEST(ScanTest, FolderTextIsKeptAsGiven) {
  TempFolder dir;
  touch(dir.path(), "f/a.txt", "hello");
  const auto with_slash = scan_folder((dir.path() / "f").string() + "/", false);
  ASSERT_EQ(with_slash.size(), 1u);
  EXPECT_EQ(with_slash[0].path.native(), (dir.path() / "f").string() + "/a.txt");
  EXPECT_EQ(with_slash[0].size, 5u);
  // A file given as the folder is the walk's only entry.
  const auto file = scan_folder((dir.path() / "f" / "a.txt").string(), false);
  ASSERT_EQ(file.size(), 1u);
  EXPECT_EQ(file[0].path, dir.path() / "f" / "a.txt");
}

TEST(ScanTest, DevelopmentFolderFilter) {
  TempFolder dir;
  const fs::path root = dir.path() / "build" / "docs";  // the folder's own path is never tested
  const std::vector<std::string> filtered = {"node_modules/pkg/index.js", "rebuild/notes.md", "myenv/a.py",
                                             "src/.git/config.json", "lib/x.egg-info/top.txt"};
  const std::vector<std::string> kept = {"Build/a.md", "Node_Modules/a.js", "builder/a.md", "src/main.c"};
  for (const auto& name : filtered) touch(root, name);
  for (const auto& name : kept) touch(root, name);

  EXPECT_EQ(relative_paths(scan_folder(root.string(), true), root), kept);

  std::vector<std::string> all = filtered;
  all.insert(all.end(), kept.begin(), kept.end());
  std::sort(all.begin(), all.end(), [](const std::string& a, const std::string& b) {
    return path_component_less(a, b);
  });
  EXPECT_EQ(relative_paths(scan_folder(root.string(), false), root), all);
}

TEST(ScanTest, ModificationTimes) {
  TempFolder dir;
  touch(dir.path(), "epoch.txt");
  touch(dir.path(), "1969.txt");
  touch(dir.path(), "late.txt");
  set_mtime(dir.path() / "epoch.txt", 0, 0);
  set_mtime(dir.path() / "1969.txt", -1, 0);
  set_mtime(dir.path() / "late.txt", 1'700'000'000, 999'999'999);
  const auto files = scan_folder(dir.path().string(), false);
  ASSERT_EQ(relative_paths(files, dir.path()), (std::vector<std::string>{"epoch.txt", "late.txt"}));
  EXPECT_EQ(files[0].modified_ms, 0u);
  EXPECT_EQ(files[1].modified_ms, 1'700'000'000'999u);
}

TEST(ScanTest, SymbolicLinks) {
  TempFolder dir;
  const fs::path root = dir.path() / "root";
  touch(dir.path(), "outside/target.md", "twelve bytes");
  set_mtime(dir.path() / "outside/target.md", 1'600'000'000, 5'000'000);
  touch(root, "sub/a.txt");
  touch(root, "other/b.txt");
  fs::create_symlink(dir.path() / "outside/target.md", root / "link.md");
  fs::create_symlink(dir.path() / "outside/target.md", root / "link.jpg");  // the link's own name decides
  fs::create_symlink(root, root / "sub/loop_to_root");                     // back to the folder
  fs::create_symlink(root / "sub", root / "sub/loop_to_self");             // back to its own folder
  fs::create_symlink(root / "other", root / "sub/to_sibling");             // a second path to other/
  fs::create_symlink(dir.path() / "gone.txt", root / "broken.txt");

  const auto files = scan_folder(root.string(), false);
  EXPECT_EQ(relative_paths(files, root),
            (std::vector<std::string>{"link.md", "other/b.txt", "sub/a.txt", "sub/to_sibling/b.txt"}));
  EXPECT_EQ(files[0].size, 12u);
  EXPECT_EQ(files[0].modified_ms, 1'600'000'000'005u);
}

TEST(ScanTest, ProgramFoldersAreNeverEntered) {
  TempFolder dir;
  const fs::path root = dir.path() / "home";
  touch(root, "notes.txt");
  touch(root, ".local/share/Korvane/indices/x/manifest.json");
  touch(root, "work/logs/today.log");
  touch(root, "work/logs2/today.log");
  fs::create_symlink(root / ".local/share/Korvane", root / "data_link");
  const std::vector<fs::path> excluded = {root / ".local/share/Korvane", root / "work/logs", dir.path() / "missing"};
  EXPECT_EQ(relative_paths(scan_folder(root.string(), false, excluded), root),
            (std::vector<std::string>{"notes.txt", "work/logs2/today.log"}));
  // The excluded folder as the folder itself: nothing, and no error.
  auto own = scan_folder_checked((root / "work/logs").string(), false, excluded);
  EXPECT_TRUE(own.files.empty());
  EXPECT_FALSE(own.folder_error.has_value());
}

// Regression: a folder the program may not read was left out without a
// word, where a file it may not read is reported. A folder that cannot be
// listed, or can be listed but not searched, is named with the reason, and
// the rest of the tree is still scanned; one whose files the development
// filter drops anyway is not named. Scanned by an unprivileged process,
// since permissions do not stop the superuser.
TEST(ScanTest, UnreadableFoldersAreNamed) {
  TempFolder dir;
  const fs::path root = dir.path() / "root";
  touch(root, "open.txt");
  touch(root, "locked/a.txt");
  touch(root, "listed_only/b.txt");
  touch(root, "listed_only/deeper/c.txt");
  touch(root, "node_modules/locked/d.txt");
  fs::create_directories(root / "locked_empty");
  touch(dir.path(), "listed_only_root/e.txt");
  // Without the execute right, names can be read but not the files.
  const std::vector<std::pair<fs::path, mode_t>> modes = {
      {root / "locked", 0},           {root / "listed_only", 0444},           {root / "node_modules/locked", 0},
      {root / "locked_empty", 0},     {dir.path() / "listed_only_root", 0444},
  };
  for (const fs::path& open : {dir.path(), root, root / "node_modules"}) ::chmod(open.c_str(), 0777);
  for (const auto& [path, mode] : modes) ::chmod(path.c_str(), mode);
  const auto report = quillon::testing_util::run_unprivileged([&] {
    std::string out;
    for (const bool filter_dev_dir : {false, true}) {
      const FolderScan scan = scan_folder_checked(root.string(), filter_dev_dir);
      for (const std::string& file : relative_paths(scan.files.to_vector(), root)) out += file + "\n";
      for (const UnreadableFolder& folder : scan.unreadable_folders) {
        out += folder.path.lexically_relative(root).string() + ": " + folder.error + "\n";
      }
      out += "--\n";
    }
    // The folder itself listed but not searched fails as a whole.
    const FolderScan own = scan_folder_checked((dir.path() / "listed_only_root").string(), false);
    out += own.folder_error.value_or("no error") + " / " + std::to_string(own.files.size()) + " files / " +
           std::to_string(own.unreadable_folders.size()) + " folders\n";
    return out;
  });
  for (const auto& [path, mode] : modes) ::chmod(path.c_str(), 0755);
  if (!report) GTEST_SKIP() << "cannot run as an unprivileged user";
  const std::string denied = quillon::IoError::from_os(EACCES).to_string();
  EXPECT_EQ(*report, "open.txt\n"
                     "listed_only: " + denied + "\n"
                     "locked: " + denied + "\n"
                     "locked_empty: " + denied + "\n"
                     "node_modules/locked: " + denied + "\n"
                     "--\n"
                     "open.txt\n"
                     "listed_only: " + denied + "\n"
                     "locked: " + denied + "\n"
                     "locked_empty: " + denied + "\n"
                     "--\n" +
                     denied + " / 0 files / 0 folders\n");
}

TEST(ScanTest, NamesThatAreNotUnicode) {
  TempFolder dir;
  const std::string bad_folder = "d\xff\xfe";
  touch(dir.path(), bad_folder + "/r\xe9sum\xe9.txt");
  touch(dir.path(), "name.t\xffxt");  // the extension is not text: dropped
  const auto files = scan_folder(dir.path().string(), true);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].path.native(), dir.path().string() + "/" + bad_folder + "/r\xe9sum\xe9.txt");
}

}  // namespace
}  // namespace nimbat::indexer
