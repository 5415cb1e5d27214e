#include "engine/directory/file_watcher.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include "engine/common/crc32.h"
#include "engine/common/thread.h"
#include "engine/common/testing/test_util.h"
#include "engine/directory/mmap_directory.h"

namespace quillon {
namespace {

namespace fs = std::filesystem;
using testing_util::TempFolder;
using testing_util::wait_until;
using testing_util::write_file;

MmapDirectory open_dir(const fs::path& path) {
  auto dir = MmapDirectory::open(path);
  if (!dir.ok()) panic("open failed: " + dir.error().to_string());
  return std::move(dir).value();
}

// Replaces "meta.json" the way the engine does.
void write_meta(Directory& dir, std::string_view text) {
  auto r = dir.atomic_write(META_FILEPATH, {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  if (!r.ok()) panic("atomic_write failed");
}

// Silences the report of the panics a test provokes; restores the default.
class SilentPanics {
 public:
  SilentPanics() { set_panic_hook([](const PanicReport&) {}); }
  ~SilentPanics() { set_panic_hook(nullptr); }
};

// Threads of this process whose OS name (cut to 15 bytes) is the watcher's.
// Threads may end while they are listed: those are skipped.
int watcher_threads() {
  int count = 0;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) {
    const int fd = ::open((it->path() / "comm").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char name[64];
    const ssize_t n = ::read(fd, name, sizeof(name));
    ::close(fd);
    if (n > 0 && std::string_view(name, static_cast<size_t>(n)) == "thread-quillon-\n") ++count;
  }
  return count;
}

// Records the calls of named callbacks, in order.
class CallLog {
 public:
  WatchCallback callback(std::string name) {
    return [this, name] {
      std::lock_guard<std::mutex> lock(mutex_);
      calls_.push_back(name);
      threads_.push_back(current_thread_name());
    };
  }
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(calls_, {});
  }
  std::vector<std::string> threads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<std::string> threads_;
};

TEST(FileWatcherTest, ChecksumIsTheCrcOfTheTextWithoutLineEnds) {
  TempFolder tmp;
  const std::string long_line(8191, 'x');
  struct Case {
    std::string content;
    std::string text;
  };
  const Case cases[] = {
      {"", ""},
      {"abc", "abc"},
      {"a\nb\n", "ab"},
      {"a\r\nb\r\n", "ab"},
      {"a\n\n\r\n\nb", "ab"},
      // Only "\r\n" is a line end: a lone "\r" stays part of the text.
      {"a\rb\n", "a\rb"},
      {"a\r", "a\r"},
      {"h\xc3\xa9llo \xe4\xb8\xad\xe6\x96\x87\n", "h\xc3\xa9llo \xe4\xb8\xad\xe6\x96\x87"},
      // "\r" at the end of one 8,192-byte read and "\n" at the start of the next.
      {long_line + "\r\ny", long_line + "y"},
      // A line spanning several reads.
      {std::string(20000, 'z') + "\n" + "tail", std::string(20000, 'z') + "tail"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content.substr(0, 20));
    write_file(tmp.path() / "meta.json", c.content);
    auto checksum = FileWatcher::compute_checksum(tmp.path() / "meta.json");
    ASSERT_TRUE(checksum.ok());
    EXPECT_EQ(checksum.value(), crc32(c.text));
  }
}

TEST(FileWatcherTest, ChecksumFailsOnUnreadableOrNonUtf8Files) {
  TempFolder tmp;
  struct Case {
    std::string content;
    IoErrorKind kind;
  };
  const Case cases[] = {
      {"ok line\n\xff\n", IoErrorKind::kInvalidData},
      {"cut short \xc3", IoErrorKind::kInvalidData},
      {"overlong \xc0\xaf\n", IoErrorKind::kInvalidData},
      {"surrogate \xed\xa0\x80\n", IoErrorKind::kInvalidData},
      {"past U+10FFFF \xf4\x90\x80\x80\n", IoErrorKind::kInvalidData},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    write_file(tmp.path() / "meta.json", c.content);
    auto checksum = FileWatcher::compute_checksum(tmp.path() / "meta.json");
    ASSERT_FALSE(checksum.ok());
    EXPECT_EQ(checksum.error().kind(), c.kind);
  }
  auto missing = FileWatcher::compute_checksum(tmp.path() / "missing.json");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), IoErrorKind::kNotFound);
}

TEST(FileWatcherTest, BroadcastCallsLiveCallbacksAndDropsDeadOnesBySwappingWithTheLast) {
  WatchCallbackList list;
  CallLog log;
  ASSERT_TRUE(list.broadcast().wait().ok());

  std::optional<WatchHandle> a = list.subscribe(log.callback("a"));
  WatchHandle b = list.subscribe(log.callback("b"));
  WatchHandle c = list.subscribe(log.callback("c"));
  ASSERT_TRUE(list.broadcast().wait().ok());
  EXPECT_EQ(log.take(), (std::vector<std::string>{"a", "b", "c"}));

  // "c" moves into the place of dead "a" and is looked at next.
  a.reset();
  ASSERT_TRUE(list.broadcast().wait().ok());
  EXPECT_EQ(log.take(), (std::vector<std::string>{"c", "b"}));
  // The dead entry is gone, not skipped: the list is now c, b, d.
  WatchHandle d = list.subscribe(log.callback("d"));
  ASSERT_TRUE(list.broadcast().wait().ok());
  EXPECT_EQ(log.take(), (std::vector<std::string>{"c", "b", "d"}));

  for (const std::string& name : log.threads()) EXPECT_EQ(name, "watch-callbacks");
}

TEST(FileWatcherTest, PanickingCallbackEndsItsBroadcast) {
  SilentPanics silent;
  WatchCallbackList list;
  CallLog log;
  WatchHandle first = list.subscribe(log.callback("first"));
  WatchHandle second = list.subscribe([] { panic("callback failed"); });
  WatchHandle third = list.subscribe(log.callback("third"));
  const Result<void> r = list.broadcast().wait();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "System error.'One of the callback panicked.'");
  EXPECT_EQ(log.take(), (std::vector<std::string>{"first"}));

  // The failed broadcast's thread keeps nothing alive once it has reported.
  first = WatchHandle::empty();
  second = WatchHandle::empty();
  ASSERT_TRUE(list.broadcast().wait().ok());
  EXPECT_EQ(log.take(), (std::vector<std::string>{"third"}));
}

TEST(FileWatcherTest, FiresAtStartThenOnlyOnTextChanges) {
  TempFolder tmp;
  MmapDirectory dir = open_dir(tmp.path());
  write_meta(dir, "{\n  \"segments\": []\n}\n");
  std::atomic<int> calls{0};
  auto handle = dir.watch([&] { ++calls; });
  ASSERT_TRUE(handle.ok());
  ASSERT_TRUE(wait_until([&] { return calls.load() >= 1; }));

  // Same text, then the same text with other line ends and blank lines.
  write_meta(dir, "{\n  \"segments\": []\n}\n");
  write_meta(dir, "{\r\n  \"segments\": []\r\n\r\n}");
  // Several polls pass; none may fire.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(calls.load(), 1);

  write_meta(dir, "{\r\n  \"segments\": [1]\r\n\r\n}");
  ASSERT_TRUE(wait_until([&] { return calls.load() >= 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_EQ(calls.load(), 2);
}

TEST(FileWatcherTest, MissingMetaFiresNothingUntilCreatedAndDroppedHandlesAreSkipped) {
  TempFolder tmp;
  MmapDirectory dir = open_dir(tmp.path());
  std::atomic<int> kept_calls{0};
  std::atomic<int> dropped_calls{0};
  auto kept = dir.watch([&] { ++kept_calls; });
  ASSERT_TRUE(kept.ok());
  {
    auto dropped = dir.watch([&] { ++dropped_calls; });
    ASSERT_TRUE(dropped.ok());
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_EQ(kept_calls.load(), 0);

  write_meta(dir, "{}");
  ASSERT_TRUE(wait_until([&] { return kept_calls.load() >= 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_EQ(kept_calls.load(), 1);
  EXPECT_EQ(dropped_calls.load(), 0);
}

TEST(FileWatcherTest, WatcherKeepsPollingAfterACallbackPanics) {
  SilentPanics silent;
  TempFolder tmp;
  MmapDirectory dir = open_dir(tmp.path());
  write_meta(dir, "{\"v\": 1}");
  std::atomic<int> first_calls{0};
  std::atomic<int> third_calls{0};
  auto first = dir.watch([&] { ++first_calls; });
  auto second = dir.watch([] { panic("callback failed"); });
  auto third = dir.watch([&] { ++third_calls; });
  ASSERT_TRUE(first.ok() && second.ok() && third.ok());
  ASSERT_TRUE(wait_until([&] { return first_calls.load() >= 1; }));

  write_meta(dir, "{\"v\": 2}");
  ASSERT_TRUE(wait_until([&] { return first_calls.load() >= 2; }));
  // The watcher waits for each broadcast's thread before the next one, so
  // the first broadcast is over: its third callback was never reached.
  EXPECT_EQ(third_calls.load(), 0);
}

TEST(FileWatcherTest, OneThreadPerDirectoryStoppedWithItsLastClone) {
  // Watchers of earlier tests in this process are stopped; let them end.
  ASSERT_TRUE(wait_until([] { return watcher_threads() == 0; }));
  TempFolder tmp;
  std::atomic<int> calls{0};
  {
    MmapDirectory dir = open_dir(tmp.path());
    std::unique_ptr<Directory> clone = dir.box_clone();
    auto first = dir.watch([&] { ++calls; });
    ASSERT_TRUE(first.ok());
    ASSERT_TRUE(wait_until([] { return watcher_threads() == 1; }));

    auto second = clone->watch([&] { ++calls; });
    auto third = dir.watch([&] { ++calls; });
    ASSERT_TRUE(second.ok() && third.ok());
    // The callbacks registered through the clone follow the same file.
    write_meta(*clone, "{}");
    ASSERT_TRUE(wait_until([&] { return calls.load() == 3; }));
    EXPECT_EQ(watcher_threads(), 1);
  }
  // Every clone is gone: the thread ends.
  EXPECT_TRUE(wait_until([] { return watcher_threads() == 0; }));
}

TEST(FileWatcherTest, ThreadEndsWhileHandlesOutliveTheDirectory) {
  ASSERT_TRUE(wait_until([] { return watcher_threads() == 0; }));
  TempFolder tmp;
  std::optional<WatchHandle> handle;
  {
    MmapDirectory dir = open_dir(tmp.path());
    auto h = dir.watch([] {});
    ASSERT_TRUE(h.ok());
    handle.emplace(std::move(h).value());
    ASSERT_TRUE(wait_until([] { return watcher_threads() == 1; }));
  }
  EXPECT_TRUE(wait_until([] { return watcher_threads() == 0; }));
}

}  // namespace
}  // namespace quillon
