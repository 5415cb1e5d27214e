#include "src/watcher/recursive_watcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "engine/common/testing/test_util.h"

namespace nimbat {
namespace {

using quillon::testing_util::TempFolder;
using quillon::testing_util::wait_until;
using quillon::testing_util::write_file;

class Collected {
 public:
  RecursiveWatcher::Callback callback() {
    return [this](quillon::Result<ChangeEvent, std::string> result) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!result.ok()) return;
      for (auto& path : result->paths) paths_.insert(path);
    };
  }
  bool saw(const std::filesystem::path& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    return paths_.count(path.string()) != 0;
  }

 private:
  std::mutex mutex_;
  std::set<std::string> paths_;
};

TEST(RecursiveWatcherTest, ReportsChangesAtAnyDepthIncludingNewFolders) {
  TempFolder dir;
  std::filesystem::create_directories(dir.path() / "a" / "b");
  Collected collected;
  auto watcher = RecursiveWatcher::create(collected.callback());
  ASSERT_TRUE(watcher.ok()) << watcher.error();
  ASSERT_TRUE((*watcher)->watch_recursive(dir.path()).ok());

  write_file(dir.path() / "a" / "b" / "deep.txt", "x");
  EXPECT_TRUE(wait_until([&] { return collected.saw(dir.path() / "a" / "b" / "deep.txt"); }));

  // A folder made after the watch started, and a file inside it.
  std::filesystem::create_directories(dir.path() / "new");
  EXPECT_TRUE(wait_until([&] { return collected.saw(dir.path() / "new"); }));
  write_file(dir.path() / "new" / "inside.md", "y");
  EXPECT_TRUE(wait_until([&] { return collected.saw(dir.path() / "new" / "inside.md"); }));

  // A removal is a change too.
  std::filesystem::remove(dir.path() / "a" / "b" / "deep.txt");
  std::filesystem::remove(dir.path() / "a" / "b");
  EXPECT_TRUE(wait_until([&] { return collected.saw(dir.path() / "a" / "b"); }));
}

TEST(RecursiveWatcherTest, FolderThatCannotBeWatched) {
  TempFolder dir;
  Collected collected;
  auto watcher = RecursiveWatcher::create(collected.callback());
  ASSERT_TRUE(watcher.ok());
  auto missing = (*watcher)->watch_recursive(dir.path() / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("No such file or directory"), std::string::npos);
  write_file(dir.path() / "plain.txt", "x");
  EXPECT_FALSE((*watcher)->watch_recursive(dir.path() / "plain.txt").ok());
}

TEST(RecursiveWatcherTest, ReleasingStopsTheThreadAndTheCallback) {
  TempFolder dir;
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> observer = alive;
  auto watcher = RecursiveWatcher::create([held = std::move(alive)](quillon::Result<ChangeEvent, std::string>) {});
  ASSERT_TRUE(watcher.ok());
  ASSERT_TRUE((*watcher)->watch_recursive(dir.path()).ok());
  EXPECT_FALSE(observer.expired());
  watcher->reset();
  EXPECT_TRUE(observer.expired());
}

}  // namespace
}  // namespace nimbat
