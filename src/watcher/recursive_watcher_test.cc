/*
 * Exercises the recursive watcher on real temporary folders, with events and walk callbacks
 * arriving on the watcher's own thread. Collected gathers the reported paths under a mutex, and
 * the tests poll it until a path turns up, because nothing says when an event will arrive. Where a
 * test depends on the walk, it waits for the walk's callback before it changes deeper folders.
 * Gate does the reverse and holds the watcher's thread inside such a callback, so that the
 * caller's progress can be observed meanwhile.
 */
#include "src/watcher/recursive_watcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <set>

#include "engine/common/testing/test_util.h"

namespace nimbat {
namespace {

using quillon::testing_util::TempFolder;
using quillon::testing_util::wait_until;
using quillon::testing_util::write_file;

// Filled on the watcher's thread and read on the test's. The callback keeps a pointer to this
// object, so it must outlive the watcher; the tests declare it first, which destroys it last.
class Collected {
 public:
  RecursiveWatcher::Callback callback() {
    return [this](quillon::Result<ChangeEvent, std::string> result) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!result.ok()) return;
      // A set, because one change can lead to several events for the same path.
      for (auto& path : result->paths) paths_.insert(path);
    };
  }
  bool saw(const std::filesystem::path& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Compares exact text, so the path must be spelled as the watcher builds it: the watched root
    // joined with the entry's path below it.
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
  std::atomic<bool> walked{false};
  ASSERT_TRUE((*watcher)->watch_recursive(dir.path(), [&](size_t folders) {
                           // Counts "a" and "a/b"; the root is not included.
                           EXPECT_EQ(folders, 2u);
                           walked = true;
                         }).ok());
  // A change in "a/b" is seen from the moment the walk reaches it, so writing earlier could lose
  // the event.
  ASSERT_TRUE(wait_until([&] { return walked.load(); }));

  write_file(dir.path() / "a" / "b" / "deep.txt", "x");
  EXPECT_TRUE(wait_until([&] { return collected.saw(dir.path() / "a" / "b" / "deep.txt"); }));

  // A folder made after the watch started, and a file inside it.
  std::filesystem::create_directories(dir.path() / "new");
  // The new folder gets its watch through its creation event, so the file is written after that
  // event has been seen.
  EXPECT_TRUE(wait_until([&] { return collected.saw(dir.path() / "new"); }));
  write_file(dir.path() / "new" / "inside.md", "y");
  EXPECT_TRUE(wait_until([&] { return collected.saw(dir.path() / "new" / "inside.md"); }));

  // A removal is a change too.
  std::filesystem::remove(dir.path() / "a" / "b" / "deep.txt");
  std::filesystem::remove(dir.path() / "a" / "b");
  // The set already holds deep.txt from its creation, so the folder's path is what shows a
  // removal.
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
  // An existing path is refused too when it is a file: the root must be a folder.
  EXPECT_FALSE((*watcher)->watch_recursive(dir.path() / "plain.txt").ok());
}

TEST(RecursiveWatcherTest, ReleasingStopsTheThreadAndTheCallback) {
  TempFolder dir;
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> observer = alive;
  // The move leaves the callback as the sole owner of the value, so the weak pointer expires
  // exactly when the callback is destroyed.
  auto watcher = RecursiveWatcher::create([held = std::move(alive)](quillon::Result<ChangeEvent, std::string>) {});
  ASSERT_TRUE(watcher.ok());
  ASSERT_TRUE((*watcher)->watch_recursive(dir.path()).ok());
  EXPECT_FALSE(observer.expired());
  watcher->reset();
  // Checked without polling, because the destructor waits for the thread and releases the callback
  // before it returns.
  EXPECT_TRUE(observer.expired());
}

// A gate that a walk's callback waits at, on the watcher's thread, until
// the test opens it.
class Gate {
 public:
  // Announces its arrival, then blocks until open() is called. Both conditions share one condition
  // variable, so each waiter tests its own flag. The flags are not cleared, so a wait after open()
  // returns at once.
  void wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    reached_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  void wait_reached() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return reached_; });
  }
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool reached_ = false;
  bool open_ = false;
};

// A tree of `wide` × `wide` folders with a chain of `deep` folders at the
// end; the deepest folder.
std::filesystem::path make_tree(const std::filesystem::path& root, int wide, int deep) {
  for (int i = 0; i < wide; ++i) {
    for (int j = 0; j < wide; ++j) std::filesystem::create_directories(root / std::to_string(i) / std::to_string(j));
  }
  std::filesystem::path deepest = root / "chain";
  // With `deep` 60 the path is chain/d0/…/d59, which is 61 folders counting "chain".
  for (int i = 0; i < deep; ++i) deepest /= "d" + std::to_string(i);
  std::filesystem::create_directories(deepest);
  return deepest;
}

TEST(RecursiveWatcherTest, TheCallerNeverWalksTheTree) {
  TempFolder dir;
  const auto first = dir.path() / "first";
  const auto second = dir.path() / "second";
  make_tree(first, 3, 2);
  const auto deepest = make_tree(second, 20, 60);  // 400 + 61 + 1 folders below
  Collected collected;
  auto watcher = RecursiveWatcher::create(collected.callback());
  ASSERT_TRUE(watcher.ok());

  // The thread is held in the first walk's callback: watching the second
  // tree returns all the same, so the caller did not walk it.
  Gate gate;
  ASSERT_TRUE((*watcher)->watch_recursive(first, [&](size_t) { gate.wait(); }).ok());
  // Makes sure the thread is blocked before the second watch is requested; otherwise it could walk
  // the second tree early.
  gate.wait_reached();
  std::mutex mutex;
  std::optional<size_t> second_walked;
  ASSERT_TRUE((*watcher)->watch_recursive(second, [&](size_t folders) {
                           std::lock_guard<std::mutex> lock(mutex);
                           second_walked = folders;
                         }).ok());
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_FALSE(second_walked);
  }
  // The root itself is watched at once.
  write_file(second / "top.txt", "x");

  gate.open();
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return second_walked.has_value();
  }));
  {
    std::lock_guard<std::mutex> lock(mutex);
    // 20 outer folders, 400 inner ones, "chain" and its 60 descendants make 481. The file top.txt
    // is not a folder and does not count.
    EXPECT_EQ(*second_walked, 20u + 400u + 1u + 60u);
  }
  // This file was written while the thread was held, so its event shows that the root's watch was
  // in place before the walk.
  EXPECT_TRUE(wait_until([&] { return collected.saw(second / "top.txt"); }));
  write_file(deepest / "deep.txt", "y");
  EXPECT_TRUE(wait_until([&] { return collected.saw(deepest / "deep.txt"); }));
}

}  // namespace
}  // namespace nimbat
