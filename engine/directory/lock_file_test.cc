/*
 * Checks that a lock excludes everyone else: other handles in this process, other processes, and a
 * waiting thread. Each taker opens the lock file for itself, and the lock belongs to that open
 * file, so a single process can compete with itself. Child processes report back through their
 * exit code or a pipe, since an assertion that failed in a child would not reach the parent. Every
 * test works in a TempFolder of its own, so the locks of one cannot disturb another.
 */
#include "engine/directory/lock_file.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "engine/common/thread.h"
#include "engine/common/testing/test_util.h"
#include "engine/directory/mmap_directory.h"

namespace quillon {
namespace {

namespace fs = std::filesystem;
using testing_util::read_file;
using testing_util::TempFolder;
using testing_util::write_file;

MmapDirectory open_dir(const fs::path& path) {
  auto dir = MmapDirectory::open(path);
  if (!dir.ok()) panic("open failed: " + dir.error().to_string());
  return std::move(dir).value();
}

// Runs `try_lock` in a child process; returns what the child got.
enum class ChildOutcome { kAcquired, kBusy, kOtherError, kCrashed };
// The child opens the lock file anew and so competes with its parent, although it also inherits
// the parent's descriptors.
ChildOutcome in_child_process(const fs::path& folder, const Lock& lock) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto r = acquire_lock_file(folder, lock);
    int code = 2;
    if (r.ok()) {
      code = 0;
    } else if (r.error().kind() == LockError::Kind::kLockBusy) {
      code = 1;
    }
    ::_exit(code);
  }
  if (pid < 0) return ChildOutcome::kCrashed;
  int status = 0;
  // Waiting matters beyond the exit code: the child inherited copies of the parent's descriptors,
  // and a flock lasts until the last copy is closed. Once the child is gone, its copies no longer
  // keep the parent's lock alive.
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return ChildOutcome::kCrashed;
  switch (WEXITSTATUS(status)) {
    case 0: return ChildOutcome::kAcquired;
    case 1: return ChildOutcome::kBusy;
    default: return ChildOutcome::kOtherError;
  }
}

TEST(LockFileTest, WriterLockCreatesItsFileAndExcludesEveryOtherTaker) {
  TempFolder tmp;
  MmapDirectory dir = open_dir(tmp.path());
  MmapDirectory other_dir = open_dir(tmp.path());
  const fs::path lock_path = tmp.path() / ".quillon-writer.lock";
  ASSERT_FALSE(fs::exists(lock_path));

  std::optional<DirectoryLock> held;
  {
    auto first = dir.acquire_lock(INDEX_WRITER_LOCK);
    ASSERT_TRUE(first.ok());
    held.emplace(std::move(first).value());
  }
  EXPECT_TRUE(held->held());
  EXPECT_EQ(held->path(), fs::path(".quillon-writer.lock"));
  ASSERT_TRUE(fs::exists(lock_path));
  EXPECT_EQ(fs::file_size(lock_path), 0u);

  // Same object, a clone, another directory object on the folder, and the
  // bare function: all are other open files, all excluded.
  std::unique_ptr<Directory> clone = dir.box_clone();
  const Result<DirectoryLock, LockError> attempts[] = {
      dir.acquire_lock(INDEX_WRITER_LOCK),
      clone->acquire_lock(INDEX_WRITER_LOCK),
      other_dir.acquire_lock(INDEX_WRITER_LOCK),
      acquire_lock_file(tmp.path(), INDEX_WRITER_LOCK),
  };
  for (const auto& attempt : attempts) {
    ASSERT_FALSE(attempt.ok());
    EXPECT_EQ(attempt.error().kind(), LockError::Kind::kLockBusy);
  }
  // The failed attempts closed their files without dropping our lock, and
  // another process is excluded as well.
  EXPECT_EQ(in_child_process(tmp.path(), INDEX_WRITER_LOCK), ChildOutcome::kBusy);

  held.reset();
  EXPECT_TRUE(fs::exists(lock_path));
  EXPECT_EQ(in_child_process(tmp.path(), INDEX_WRITER_LOCK), ChildOutcome::kAcquired);
  // The child that took the lock just before has exited, so its lock is gone and this attempt is
  // granted.
  auto again = other_dir.acquire_lock(INDEX_WRITER_LOCK);
  EXPECT_TRUE(again.ok());
}

TEST(LockFileTest, LockHeldByAnotherProcessIsBusyHere) {
  TempFolder tmp;
  MmapDirectory dir = open_dir(tmp.path());
  // One pipe for each direction: the child reports that it has tried, then holds the lock until
  // the parent sends a byte.
  int to_parent[2];
  int to_child[2];
  ASSERT_EQ(::pipe(to_parent), 0);
  ASSERT_EQ(::pipe(to_child), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto r = acquire_lock_file(tmp.path(), INDEX_WRITER_LOCK);
    const char status = r.ok() ? 'y' : 'n';
    (void)!::write(to_parent[1], &status, 1);
    char done;
    (void)!::read(to_child[0], &done, 1);
    ::_exit(0);
  }
  char status = 0;
  // Blocks until the child has tried the lock, so the check below needs no sleep.
  ASSERT_EQ(::read(to_parent[0], &status, 1), 1);
  ASSERT_EQ(status, 'y');

  auto busy = dir.acquire_lock(INDEX_WRITER_LOCK);
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().kind(), LockError::Kind::kLockBusy);

  // The lock goes with the process that held it.
  const char done = 'x';
  ASSERT_EQ(::write(to_child[1], &done, 1), 1);
  int wait_status = 0;
  // The child has to be reaped before the last attempt; the byte only wakes it, and the lock goes
  // when it exits.
  ASSERT_EQ(::waitpid(pid, &wait_status, 0), pid);
  for (int fd : {to_parent[0], to_parent[1], to_child[0], to_child[1]}) ::close(fd);
  EXPECT_TRUE(dir.acquire_lock(INDEX_WRITER_LOCK).ok());
}

TEST(LockFileTest, BlockingLockWaitsUntilTheHolderDropsIt) {
  TempFolder tmp;
  MmapDirectory dir = open_dir(tmp.path());
  std::optional<DirectoryLock> held;
  {
    auto first = dir.acquire_lock(META_LOCK);
    ASSERT_TRUE(first.ok());
    held.emplace(std::move(first).value());
  }

  std::atomic<bool> second_acquired{false};
  std::atomic<bool> second_ok{false};
  auto waiter = spawn_thread("meta-lock-waiter", [&] {
    auto second = dir.acquire_lock(META_LOCK);
    second_ok.store(second.ok());
    second_acquired.store(true);
  });
  ASSERT_TRUE(waiter.ok());

  // Give the waiter ample time to (wrongly) get through.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(second_acquired.load());
  held.reset();
  // Joining first makes the two flags final; the waiter drops its own lock as its function
  // returns.
  ASSERT_TRUE(waiter.value().join());
  EXPECT_TRUE(second_acquired.load());
  EXPECT_TRUE(second_ok.load());
}

TEST(LockFileTest, ExistingLockFileIsNotTruncated) {
  TempFolder tmp;
  write_file(tmp.path() / ".quillon-meta.lock", "left by someone");
  write_file(tmp.path() / ".quillon-writer.lock", "left by someone else");
  {
    // Two lock files, so both locks can be held at once; the block releases them, and the contents
    // must survive that too.
    auto meta = acquire_lock_file(tmp.path(), META_LOCK);
    auto writer = acquire_lock_file(tmp.path(), INDEX_WRITER_LOCK);
    ASSERT_TRUE(meta.ok());
    ASSERT_TRUE(writer.ok());
  }
  EXPECT_EQ(read_file(tmp.path() / ".quillon-meta.lock"), "left by someone");
  EXPECT_EQ(read_file(tmp.path() / ".quillon-writer.lock"), "left by someone else");
}

TEST(LockFileTest, LockFileThatCannotBeOpenedIsAnIoError) {
  TempFolder tmp;
  fs::create_directory(tmp.path() / ".quillon-writer.lock");
  // Opening creates a missing file but not a missing folder, and a directory cannot be opened for
  // writing. Both are errors of the open call and must not pass for a busy lock, even with the
  // non-blocking writer lock.
  const std::pair<fs::path, Lock> cases[] = {
      {tmp.path() / "missing", META_LOCK},
      {tmp.path() / "missing", INDEX_WRITER_LOCK},
      // A folder in the way of the lock file.
      {tmp.path(), INDEX_WRITER_LOCK},
  };
  for (const auto& [folder, lock] : cases) {
    SCOPED_TRACE(folder.string() + " " + lock.filepath.string());
    auto r = acquire_lock_file(folder, lock);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), LockError::Kind::kIoError);
    ASSERT_TRUE(r.error().io());
    EXPECT_TRUE(r.error().io()->raw_os_error().has_value());
  }
}

}  // namespace
}  // namespace quillon
