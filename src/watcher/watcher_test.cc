/*
 * Checks the debounce rules, the path filter and the start and stop of real watches. The timing
 * tests go through simulate, which runs the production loop on the test's thread with a scripted
 * clock, event source and busy set, so seconds of debounce take no real time. The path and
 * forwarding tests call their functions directly. The last two tests use temporary folders and
 * captured log messages, and the inotify one waits for real threads.
 */
#include "src/watcher/watcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "engine/common/testing/test_util.h"
#include "src/main/testing_log_capture.h"

namespace nimbat::watcher {
namespace {

using namespace std::chrono_literals;
using quillon::RecvStatus;
using quillon::testing_util::TempFolder;
using quillon::testing_util::wait_until;
using quillon::testing_util::write_file;
using testing_util::LogCapture;

// Compared as text; the timing tests need no such folder on disk.
constexpr std::string_view kIndexPath = "/data/Korvane/indices/0f8fad5b-d9cb-469f-a165-70867728950e";

// One event with its time on the simulated clock. A script lists its events in ascending order,
// because simulate delivers them in sequence.
struct ScriptedEvent {
  int64_t at_ms;
  std::vector<std::string> paths;
};

// Marks the index busy or free from the given time on; also listed in ascending order.
struct BusyChange {
  int64_t at_ms;
  bool busy;
};

// Runs the debounce loop on a simulated clock and gives the times (in ms)
// at which it notified.
std::vector<int64_t> simulate(const std::vector<ScriptedEvent>& events, const std::vector<BusyChange>& busy_changes,
                              const std::vector<std::filesystem::path>& own = {}) {
  using Instant = WatchLoopIo::Instant;
  Instant now{};
  size_t next = 0;
  size_t next_busy = 0;
  BusyIndexSet busy;
  const std::string id = "index-id";
  // Moves the clock forward, never back, and applies each busy change due by then, including one
  // due at exactly that time. The loop therefore sees a busy state that matches the clock whenever
  // it looks.
  auto advance = [&](Instant t) {
    now = std::max(now, t);
    while (next_busy < busy_changes.size() && Instant(std::chrono::milliseconds(busy_changes[next_busy].at_ms)) <= now) {
      if (busy_changes[next_busy].busy) {
        busy.insert(id);
      } else {
        busy.erase(id);
      }
      ++next_busy;
    }
  };
  // Applies the changes scripted for time 0 before the loop starts.
  advance(now);
  std::vector<int64_t> notified;
  WatchLoopIo io;
  io.now = [&] { return now; };
  io.next_event = [&](std::optional<Instant> deadline) -> quillon::Received<ChangeEvent> {
    if (next < events.size()) {
      const Instant at(std::chrono::milliseconds(events[next].at_ms));
      // An event due exactly at the deadline is delivered before the timeout. Later ones stay in
      // the script until the window has ended.
      if (!deadline || at <= *deadline) {
        advance(at);
        return {RecvStatus::kOk, ChangeEvent{events[next++].paths}};
      }
    }
    if (deadline) {
      // Jumping to the deadline is what lets the loop find the window over on its next clock
      // check.
      advance(*deadline);
      return {RecvStatus::kTimeout, std::nullopt};
    }
    // With the script used up and no window open, the loop is told to end. An open window runs out
    // first, so its notification is still recorded. A script that marks the index busy must also
    // free it, or the deadline would be extended for ever.
    return {RecvStatus::kDisconnected, std::nullopt};
  };
  io.notify = [&](const std::string& sent) {
    EXPECT_EQ(sent, id);
    // The simulated clock starts at its epoch, so this is the time in the script's own
    // milliseconds.
    notified.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
  };
  run_watch_loop(io, id, std::string(kIndexPath), own, busy);
  return notified;
}

TEST(WatcherTest, TimingTable) {
  std::vector<ScriptedEvent> burst;
  // Changes at 0, 25, … 475 ms, all inside the window that the first one opens.
  for (int i = 0; i < 20; ++i) burst.push_back({i * 25, {"/w/f" + std::to_string(i) + ".txt"}});
  const std::string inside = std::string(kIndexPath) + "/abc.idx";
  struct Case {
    std::string name;
    std::vector<ScriptedEvent> events;
    std::vector<BusyChange> busy;
    std::vector<int64_t> notified;
  };
  // Each expected time is the opening change plus 1200 ms: changes at 0 and 1500 give 1200 and
  // 2700. In the busy case the checks at 1200 and 2400 find the index busy and the one at 3600
  // finds it free; the change at 2000 falls in the extended window and adds nothing. An irrelevant
  // change at 0 opens no window, so the relevant one at 1000 gives 2200.
  const std::vector<Case> cases = {
      {"one change", {{0, {"/w/a.txt"}}}, {}, {1200}},
      {"twenty changes in half a second", burst, {}, {1200}},
      {"changes at 0 and 1.5 s", {{0, {"/w/a.md"}}, {1500, {"/w/b.md"}}}, {}, {1200, 2700}},
      {"change right after a notification opens a new window", {{0, {"/w/a.md"}}, {1300, {"/w/a.md"}}}, {},
       {1200, 2500}},
      {"busy index puts the notification off in steps",
       {{0, {"/w/a.txt"}}, {2000, {"/w/b.txt"}}},
       {{0, true}, {3000, false}},
       {3600}},
      {"busy only before the window ends", {{0, {"/w/a.txt"}}}, {{0, true}, {1100, false}}, {1200}},
      {"not indexable", {{0, {"/w/photo.jpg"}}}, {}, {}},
      {"no extension: a file", {{0, {"/w/Makefile"}}}, {}, {1200}},
      {"no extension: a new folder", {{0, {"/w/new folder"}}}, {}, {1200}},
      {"an extension that is not text", {{0, {"/w/a.t\xffx"}}}, {}, {1200}},
      {"upper-case indexable extension", {{0, {"/w/REPORT.PDF"}}}, {}, {1200}},
      {"inside the index directory only", {{0, {inside}}}, {}, {}},
      {"the index directory itself", {{0, {std::string(kIndexPath)}}}, {}, {}},
      {"second path counts", {{0, {inside, "/w/b.pdf"}}}, {}, {1200}},
      {"first relevant path decides", {{0, {"/w/photo.jpg", "/w/b.docx"}}}, {}, {1200}},
      {"event without paths", {{0, {}}}, {}, {}},
      {"irrelevant events do not open a window", {{0, {"/w/x.jpg"}}, {1000, {"/w/y.txt"}}}, {}, {2200}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(simulate(c.events, c.busy), c.notified);
  }
}

TEST(WatcherTest, ProgramsOwnFoldersNeverCount) {
  const std::vector<std::filesystem::path> own = {"/data/Korvane", "/work/logs", "/home/u/.config/Nimbat-AI",
                                                  "/work/app_config.toml"};
  EXPECT_EQ(simulate({{0, {"/data/Korvane/indexes.json"}}}, {}, own), std::vector<int64_t>{});
  EXPECT_EQ(simulate({{0, {"/work/logs/nimbat.log.2025-03-04"}}}, {}, own), std::vector<int64_t>{});
  EXPECT_EQ(simulate({{0, {"/home/u/.config/Nimbat-AI/app.json"}}}, {}, own), std::vector<int64_t>{});
  // An entry may also be a single file, since a path lies within itself.
  EXPECT_EQ(simulate({{0, {"/work/app_config.toml"}}}, {}, own), std::vector<int64_t>{});
  // Shares its leading text with "/work/logs" but not the whole component, so it still counts.
  EXPECT_EQ(simulate({{0, {"/work/logs.txt"}}}, {}, own), std::vector<int64_t>{1200});
}

TEST(WatcherTest, PathIsWithin) {
  struct Case {
    std::string path;
    std::string folder;
    bool within;
  };
  // Covers whole-component matching ("idx2" is not "idx"), exact case, repeated and trailing
  // separators, and a relative path against an absolute folder. The empty folder contains nothing.
  const std::vector<Case> cases = {
      {"/d/idx/a", "/d/idx", true},
      {"/d/idx", "/d/idx", true},
      {"/d//idx/./a", "/d/idx/", true},
      {"/d/idx2/a", "/d/idx", false},
      {"/d/Idx/a", "/d/idx", false},
      {"/d/a", "/d/idx", false},
      {"d/idx/a", "/d/idx", false},
      {"./d/idx/a", "./d/idx", true},
      {"/d/idx/a", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(path_is_within(c.path, c.folder), c.within) << c.path << " in " << c.folder;
  }
}

TEST(WatcherTest, ForwardEventDropsErrors) {
  auto [tx, rx] = quillon::unbounded_channel<ChangeEvent>();
  forward_event(tx, quillon::Err(std::string("overflow")));
  forward_event(tx, ChangeEvent{{"/a"}});
  auto got = rx.try_recv();
  // The first item received is the event sent second, which shows that the error put nothing on
  // the channel.
  ASSERT_EQ(got.status, RecvStatus::kOk);
  EXPECT_EQ(got.value->paths, std::vector<std::string>{"/a"});
  // kTimeout here means empty but still open, as the sender is alive.
  EXPECT_EQ(rx.try_recv().status, RecvStatus::kTimeout);
  rx.reset();
  forward_event(tx, ChangeEvent{{"/b"}});  // no receiver left: ignored
}

TEST(WatcherTest, RealFolderThroughInotify) {
  LogCapture log;
  TempFolder dir;
  const auto folder = dir.path() / "docs";
  // Lies beside the watched folder rather than in it, so the index exclusion hides none of the
  // changes below.
  const std::string index_path = (dir.path() / "data" / "indices" / "id1").string();
  auto busy = std::make_shared<BusyIndexSet>();
  auto [tx, rx] = quillon::unbounded_channel<std::string>();
  WatcherMap watchers;

  // A missing folder: a warning, no watch; once it exists the watch starts.
  start_watching(watchers, "id1", folder.string(), index_path, tx, busy);
  EXPECT_TRUE(watchers.empty());
  EXPECT_EQ(log.messages(LogLevel::kWarn), std::vector<std::string>{"监听目录不存在，跳过: " + folder.string()});
  std::filesystem::create_directories(folder / "existing");
  start_watching(watchers, "id1", folder.string(), index_path, tx, busy);
  // The repeated start finds the id in the map and returns early, hence one entry and one info
  // message.
  start_watching(watchers, "id1", folder.string(), index_path, tx, busy);
  ASSERT_EQ(watchers.size(), 1u);
  EXPECT_EQ(log.messages(LogLevel::kInfo),
            std::vector<std::string>{"已监听目录 " + folder.string() + " -> 索引 id1"});

  // The folder below is watched once the facility's thread has walked the
  // tree.
  const std::string walked = "目录监听登记完成: " + folder.string() + "（1 个子文件夹）-> 索引 id1";
  // Until the walk has reached "existing", a file written there could go unreported. The count in
  // the message is 1 because the root is not included.
  ASSERT_TRUE(wait_until([&] {
    const auto debug = log.messages(LogLevel::kDebug);
    return std::find(debug.begin(), debug.end(), walked) != debug.end();
  }));

  // A burst of changes, in a folder that existed before the watch and in a
  // new one: one notification.
  write_file(folder / "existing" / "a.txt", "hello");
  std::filesystem::create_directories(folder / "new");
  write_file(folder / "new" / "b.md", "# b");
  // The limit is far above the quiet period of 1.2 seconds, which leaves room for a slow machine.
  auto notified = rx.recv_timeout(10s);
  ASSERT_EQ(notified.status, RecvStatus::kOk);
  EXPECT_EQ(*notified.value, "id1");

  // Stopping ends the watch and its debounce thread, whose sending end then
  // goes away with it.
  stop_watching(watchers, "id1");
  // The second call finds no entry and logs nothing, so the info messages stay at two: one start
  // and one stop.
  stop_watching(watchers, "id1");
  EXPECT_TRUE(watchers.empty());
  EXPECT_EQ(log.messages(LogLevel::kInfo).back(), "停止监听索引: id1");
  EXPECT_EQ(log.messages(LogLevel::kInfo).size(), 2u);
  // The test's own sender has to go as well, because the channel counts as disconnected once no
  // sender is left.
  tx.reset();
  EXPECT_TRUE(wait_until([&] { return rx.is_disconnected(); }, 10s));
}

TEST(WatcherTest, FolderThatIsAFile) {
  LogCapture log;
  TempFolder dir;
  write_file(dir.path() / "file.txt", "x");
  auto [tx, rx] = quillon::unbounded_channel<std::string>();
  WatcherMap watchers;
  // stat succeeds on a file, so it is the folder check that refuses it. The function returns
  // before any watcher or thread is created, and the index path plays no part.
  start_watching(watchers, "id", (dir.path() / "file.txt").string(), "/nowhere", tx, std::make_shared<BusyIndexSet>());
  EXPECT_TRUE(watchers.empty());
  EXPECT_EQ(log.messages(LogLevel::kWarn).size(), 1u);
}

}  // namespace
}  // namespace nimbat::watcher
