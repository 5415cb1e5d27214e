#include "src/app/app.h"

#include <gtest/gtest.h>
#include <imgui_internal.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <tuple>

#include "engine/common/testing/test_util.h"
#include "engine/common/text_forms.h"
#include "src/app/folder_picker.h"
#include "src/indexer/extraction_pipeline.h"
#include "src/indexer/testing/index_contents.h"
#include "src/main/testing_log_capture.h"

namespace nimbat {
namespace {

using quillon::testing_util::EnvScope;
using quillon::testing_util::panic_message;
using quillon::testing_util::read_file;
using quillon::testing_util::TempFolder;
using quillon::testing_util::wait_until;
using quillon::testing_util::write_file;
using testing_util::LogCapture;

constexpr const char* kOld = "11111111-1111-4111-8111-111111111111";
constexpr const char* kMid = "22222222-2222-4222-8222-222222222222";
constexpr const char* kNew = "33333333-3333-4333-8333-333333333333";

class AppTest : public testing::Test {
 protected:
  void SetUp() override {
    ImGui::CreateContext();
    ImGui::GetIO().IniFilename = nullptr;  // nothing written to the working folder
  }
  void TearDown() override {
    ImGui::DestroyContext();
    UI_THEME = 0;
    UI_LANGUAGE = 0;
  }

  std::filesystem::path data_dir() const { return dir_.path() / "data" / "Korvane"; }

  // A folder "docs" holding a.txt ("alpha").
  std::filesystem::path docs_folder() const {
    const auto folder = dir_.path() / "docs";
    std::filesystem::create_directories(folder);
    write_file(folder / "a.txt", "alpha");
    return folder;
  }

  // Registers an index of the folder `folder` created at `created_at`.
  IndexInfo add_index(const std::string& id, const std::string& name, const std::filesystem::path& folder,
                      uint64_t created_at) {
    IndexInfo info;
    info.id = id;
    info.name = name;
    info.folder_path = folder.string();
    info.index_path = (data_dir() / "indices" / id).string();
    info.created_at = created_at;
    info.updated_at = created_at;
    registry_[id] = info;
    std::filesystem::create_directories(data_dir());
    write_file(data_dir() / "indexes.json", indexer::serialize_registry(registry_));
    // A built index has a manifest; without one it is a first build the
    // last run left unfinished.
    std::filesystem::create_directories(info.index_path);
    write_file(std::filesystem::path(info.index_path) / "manifest.json", "{}");
    return info;
  }

  // Two indexes (kNew "docs", kOld "old") as the program leaves them: each
  // index folder with its manifest and registration, the registry and its
  // copy naming both.
  void register_two_indexes() {
    const auto folder = docs_folder();
    for (const auto& [id, name, created] : {std::tuple{kNew, "docs", 5}, std::tuple{kOld, "old", 1}}) {
      const IndexInfo info = add_index(id, name, folder, created);
      ASSERT_TRUE(indexer::record_registration(info.index_path, info).ok());
    }
    write_file(data_dir() / "indexes.json.bak", read_file(data_dir() / "indexes.json"));
  }

  // The indexes add_index registers are stand-ins (a manifest without the
  // engine's files), which the start-up check would find damaged: only the
  // tests of the check let it run.
  std::unique_ptr<App> create(bool startup, bool check_indexes = false) {
    toolkit::CreationContext creation{ctx_, &storage_};
    auto app = App::create(creation, true, startup);
    if (!check_indexes) app->indexes_to_check.clear();
    return app;
  }

  // Drains the app's channels until its index jobs and its disk work have
  // ended.
  static void finish_jobs(App& app) {
    ASSERT_TRUE(wait_until(
        [&] {
          app.poll_background();
          return app.index_jobs.empty() && app.disk_jobs->pending() == 0;
        },
        std::chrono::seconds(60)));
  }

  TempFolder dir_;
  EnvScope data_home_{"XDG_DATA_HOME", (dir_.path() / "data").string()};
  EnvScope config_home_{"XDG_CONFIG_HOME", (dir_.path() / "config").string()};
  toolkit::Context ctx_;
  toolkit::Storage storage_;
  std::map<std::string, IndexInfo> registry_;
};

std::vector<std::pair<ToastKind, std::string>> toasts(const App& app) {
  std::vector<std::pair<ToastKind, std::string>> out;
  for (const Toast& toast : app.toasts) out.emplace_back(toast.kind, toast.message);
  return out;
}

std::vector<std::string> messages(const LogCapture& log, LogLevel level, std::string_view target) {
  std::vector<std::string> out;
  for (const auto& r : log.records()) {
    if (r.level == level && r.target == target) out.push_back(r.message);
  }
  return out;
}

TEST_F(AppTest, EmptyRegistry) {
  LogCapture log;
  auto app = create(true);
  EXPECT_TRUE(app->checked_indexes.empty());
  EXPECT_TRUE(app->watchers.empty());
  EXPECT_EQ(app->query_text, "");
  EXPECT_EQ(app->filter_file_type, "全部");
  EXPECT_EQ(app->pending_file_type, "全部");
  EXPECT_TRUE(app->filter_dev_dir);
  EXPECT_EQ(ctx_.title(), "Nimbat-AI 文件索引与搜索系统");
  EXPECT_TRUE(log.messages(LogLevel::kDebug).empty());
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "indexes.json"));  // not written here
}

TEST_F(AppTest, WatchersAndRefreshNewestFirstAndMissingFoldersSkipped) {
  const auto old_folder = dir_.path() / "old";
  const auto new_folder = dir_.path() / "new";
  std::filesystem::create_directories(old_folder);
  std::filesystem::create_directories(new_folder);
  add_index(kOld, "old-docs", old_folder, 100);
  add_index(kMid, "gone", dir_.path() / "gone", 200);
  add_index(kNew, "new-docs", new_folder, 300);

  LogCapture log;
  auto app = create(true);
  ASSERT_EQ(app->index_jobs.size(), 2u);
  EXPECT_EQ(app->index_jobs[0].index_id, kNew);
  EXPECT_EQ(app->index_jobs[1].index_id, kOld);
  for (const IndexJob& job : app->index_jobs) {
    EXPECT_TRUE(job.quiet);
    EXPECT_EQ(job.status, "准备中…");
    EXPECT_TRUE(app->busy_indexes->contains(job.index_id));
  }
  EXPECT_TRUE(app->toasts.empty());  // quiet: nothing announced
  finish_jobs(*app);
  EXPECT_TRUE(app->toasts.empty());
  EXPECT_EQ(app->checked_indexes, (std::set<std::string>{kOld, kMid, kNew}));
  EXPECT_EQ(app->watchers.size(), 2u);
  EXPECT_EQ(app->watchers.count(kMid), 0u);
  EXPECT_EQ(messages(log, LogLevel::kInfo, "nimbat_search::watcher"),
            (std::vector<std::string>{"已监听目录 " + new_folder.string() + " -> 索引 " + kNew,
                                      "已监听目录 " + old_folder.string() + " -> 索引 " + kOld}));
  EXPECT_EQ(messages(log, LogLevel::kWarn, "nimbat_search::watcher"),
            std::vector<std::string>{"监听目录不存在，跳过: " + (dir_.path() / "gone").string()});
  EXPECT_EQ(messages(log, LogLevel::kDebug, "nimbat_search::app"),
            (std::vector<std::string>{"启动时刷新索引: new-docs",
                                      "启动刷新跳过不存在的目录: " + (dir_.path() / "gone").string(),
                                      "启动时刷新索引: old-docs"}));
}

TEST_F(AppTest, NoStartupRefreshWhenSwitchedOff) {
  std::filesystem::create_directories(dir_.path() / "f");
  add_index(kNew, "docs", dir_.path() / "f", 1);
  LogCapture log;
  auto app = create(false);
  EXPECT_EQ(app->watchers.size(), 1u);
  EXPECT_TRUE(app->index_jobs.empty());
  // The watcher thread logs its own registration; only the app's start-up
  // refresh messages matter here.
  for (const auto& r : log.records()) {
    EXPECT_FALSE(r.level == LogLevel::kDebug && r.target == logging::kTargetApp) << r.message;
  }
}

// The start-up refresh builds the index; its registry entry is stored and
// saved; the folder's files are in the index.
TEST_F(AppTest, StartupRefreshBuildsAndRegisters) {
  const auto folder = dir_.path() / "docs";
  std::filesystem::create_directories(folder);
  write_file(folder / "a.txt", "alpha");
  write_file(folder / "b.md", "bravo");
  add_index(kNew, "docs", folder, 7);
  auto app = create(true);
  ASSERT_EQ(app->index_jobs.size(), 1u);
  EXPECT_TRUE(app->index_jobs[0].quiet);
  EXPECT_TRUE(app->busy_indexes->contains(kNew));
  // A second quiet update while the first runs is not started.
  app->start_index_update(kNew, true);
  EXPECT_EQ(app->index_jobs.size(), 1u);
  finish_jobs(*app);
  EXPECT_FALSE(app->busy_indexes->contains(kNew));
  const IndexInfo& info = app->index_manager.indexes().at(kNew);
  EXPECT_EQ(info.file_count, 2u);
  EXPECT_EQ(info.created_at, 7u);  // kept from the stored entry
  EXPECT_GT(info.size_bytes, 0u);
  auto saved = IndexManager::load();
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->indexes().at(kNew), info);
  EXPECT_TRUE(std::filesystem::exists(data_dir() / "indices" / kNew / "manifest.json"));

  // An id the registry does not know starts nothing and stays free.
  app->start_index_update("not-registered", false);
  EXPECT_TRUE(app->index_jobs.empty());
  EXPECT_FALSE(app->busy_indexes->contains("not-registered"));
}

// A change in a watched folder reaches the index: the watcher's id starts a
// quiet update that re-indexes the changed file.
TEST_F(AppTest, ChangedFileInAWatchedFolderIsReindexed) {
  const auto folder = docs_folder();
  add_index(kNew, "docs", folder, 7);
  auto app = create(true);
  finish_jobs(*app);
  ASSERT_EQ(app->index_manager.indexes().at(kNew).file_count, 1u);
  const std::string manifest_before = read_file(data_dir() / "indices" / kNew / "manifest.json");

  write_file(folder / "new.md", "bravo");
  // The watcher's quiet period passes, then its id arrives and the update runs.
  ASSERT_TRUE(wait_until(
      [&] {
        app->poll_background();
        return app->index_manager.indexes().at(kNew).file_count == 2;
      },
      std::chrono::seconds(60)));
  finish_jobs(*app);
  const std::string manifest_after = read_file(data_dir() / "indices" / kNew / "manifest.json");
  EXPECT_NE(manifest_after, manifest_before);
  EXPECT_NE(manifest_after.find((folder / "new.md").string()), std::string::npos);
}

// A close calls the running index jobs off and waits for them: none is
// left, none reports a failure, the watches are gone, and the first build
// the close cut short is taken up by the next start. A worker held up where
// nothing stops it (a manifest that is a pipe nobody writes yet) is given up
// after the wait, and the process is ended at once instead of running its
// exit under it.
TEST_F(AppTest, ACloseStopsTheJobsAndEndsAtOnceWhenOneCannotStop) {
  const auto folder = dir_.path() / "docs";
  std::filesystem::create_directories(folder);
  for (int i = 0; i < 200; ++i) write_file(folder / ("f" + std::to_string(i) + ".txt"), "words " + std::to_string(i));
  const auto other = dir_.path() / "other";
  std::filesystem::create_directories(other);
  write_file(other / "a.txt", "alpha");
  add_index(kOld, "other", other, 1);
  indexer::set_extraction_delay_for_testing(std::chrono::milliseconds(20));
  {
    auto app = create(true);
    bool ended_at_once = false;
    app->end_process_now = [&] { ended_at_once = true; };
    app->start_index_build(folder.string(), "docs", kNew);
    ASSERT_EQ(app->index_jobs.size(), 2u);
    ASSERT_TRUE(wait_until([&] {
      app->poll_background();
      return !app->index_jobs.empty() && app->index_jobs.back().done > 0;
    }));
    app->on_exit();
    EXPECT_FALSE(ended_at_once);
    EXPECT_EQ(app->workers.size(), 0u);
    EXPECT_TRUE(app->watchers.empty());
    app->toasts.clear();
    app->poll_background();
    for (const auto& [kind, text] : toasts(*app)) EXPECT_NE(kind, ToastKind::kError) << text;
  }
  indexer::set_extraction_delay_for_testing(std::chrono::microseconds(0));
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "indices" / kNew / "manifest.json"));
  {
    auto app = create(false);
    EXPECT_TRUE(app->first_builds.contains(kNew));
    finish_jobs(*app);
    EXPECT_EQ(app->index_manager.indexes().at(kNew).file_count, 200u);
  }

  const auto manifest = data_dir() / "indices" / kNew / "manifest.json";
  std::filesystem::remove(manifest);
  ASSERT_EQ(::mkfifo(manifest.c_str(), 0600), 0);
  auto app = create(true);
  bool ended_at_once = false;
  app->end_process_now = [&] { ended_at_once = true; };
  app->close_wait = std::chrono::milliseconds(200);
  // The start-up update reads the pipe: a writer can open it, and the read
  // waits for as long as the writer says nothing.
  int pipe_fd = -1;
  ASSERT_TRUE(wait_until([&] {
    pipe_fd = ::open(manifest.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    return pipe_fd >= 0;
  }));
  app->on_exit();
  EXPECT_TRUE(ended_at_once);
  EXPECT_EQ(app->workers.size(), 1u);
  // Let it go: it ends, called off, once the pipe gives way.
  ASSERT_EQ(::write(pipe_fd, "{}", 2), 2);
  ::close(pipe_fd);
  EXPECT_TRUE(app->workers.wait_all(std::chrono::steady_clock::now() + std::chrono::minutes(1)));
}

// A worker that holds a close up past a second is named in the log by its
// thread's name, while the close goes on waiting for it; one that ended at
// once is not named, and a close that ends in time reports no worker left.
TEST_F(AppTest, ACloseNamesTheWorkerThatHoldsItUp) {
  LogCapture log;
  auto app = create(false);
  bool ended_at_once = false;
  app->end_process_now = [&] { ended_at_once = true; };
  app->close_wait = std::chrono::minutes(2);
  auto [release_tx, release_rx] = quillon::unbounded_channel<int>();
  app->workers.spawn("search", [] {});
  app->workers.spawn("index-build", [rx = std::move(release_rx)]() mutable { rx.recv(); });
  const auto held_up = [&] {
    std::vector<std::string> named;
    for (const std::string& message : messages(log, LogLevel::kWarn, logging::kTargetApp)) {
      if (message.starts_with("关闭：")) named.push_back(message);
    }
    return named;
  };
  // Lets the slow worker go once the close has named it.
  std::thread releaser([&, tx = std::move(release_tx)]() mutable {
    EXPECT_TRUE(wait_until([&] { return !held_up().empty(); }, std::chrono::minutes(2)));
    tx.send(0);
  });
  app->on_exit();
  releaser.join();
  EXPECT_FALSE(ended_at_once);
  EXPECT_EQ(app->workers.size(), 0u);
  const std::vector<std::string> warned = held_up();
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_TRUE(warned[0].starts_with("关闭：工作线程 index-build 超过 ")) << warned[0];
  EXPECT_TRUE(warned[0].ends_with(" ms 仍未结束")) << warned[0];
}

TEST_F(AppTest, FailedUpdateShowsAnErrorToastAndFreesTheIndex) {
  const auto folder = docs_folder();
  add_index(kNew, "docs", folder, 7);
  auto app = create(true);
  finish_jobs(*app);
  std::filesystem::remove_all(folder);
  app->toasts.clear();
  app->start_index_update(kNew, false);
  finish_jobs(*app);
  EXPECT_FALSE(app->busy_indexes->contains(kNew));
  const auto shown = toasts(*app);
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0], (std::pair<ToastKind, std::string>{ToastKind::kInfo, "重建索引「docs」"}));
  EXPECT_EQ(shown[1].first, ToastKind::kError);
  EXPECT_TRUE(shown[1].second.starts_with("索引失败: 无法读取文件夹 ")) << shown[1].second;
  // The registry entry is left as it was.
  EXPECT_EQ(app->index_manager.indexes().at(kNew).file_count, 1u);
}

// A build that ends while the window closes has its entry written all the
// same: the next start lists it as built, with its files.
TEST_F(AppTest, ABuildThatEndsDuringTheCloseIsRegistered) {
  const auto folder = docs_folder();
  auto app = create(false);
  auto [tx, rx] = quillon::unbounded_channel<IndexEvent>();
  app->busy_indexes->insert(kNew);
  app->index_jobs.push_back(IndexJob{rx, kNew, "准备中…", 0, 0, false, std::nullopt, {}});
  IndexInfo info;
  info.id = kNew;
  info.name = "docs";
  info.folder_path = folder.string();
  info.index_path = (data_dir() / "indices" / kNew).string();
  info.file_count = 3;
  tx.send(index_event::Done{info});
  app->on_exit();
  EXPECT_TRUE(app->index_jobs.empty());
  EXPECT_FALSE(app->busy_indexes->contains(kNew));
  auto saved = IndexManager::load();
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->indexes().at(kNew).file_count, 3u);
}

// Events of jobs fed by hand, so that what arrives in one frame is known.
TEST_F(AppTest, JobEventsUpdateTheJobAndDoneRegistersTheIndex) {
  std::filesystem::create_directories(dir_.path() / "docs");
  auto app = create(false);
  auto [tx, rx] = quillon::unbounded_channel<IndexEvent>();
  app->busy_indexes->insert(kNew);
  app->index_jobs.push_back(IndexJob{rx, kNew, "准备中…", 0, 0, false, std::nullopt, {}});

  tx.send(index_event::Scanning{});
  app->poll_background();
  EXPECT_EQ(app->index_jobs.at(0).status, "扫描文件…");
  tx.send(index_event::Progress{"a.txt", 1, 2});
  tx.send(index_event::Progress{"b.txt", 2, 2});
  app->poll_background();
  EXPECT_EQ(app->index_jobs.at(0).status, "b.txt");
  EXPECT_EQ(app->index_jobs.at(0).done, 2u);
  EXPECT_EQ(app->index_jobs.at(0).total, 2u);
  EXPECT_TRUE(toasts(*app).empty());

  // Done and the channel's end in one frame: one removal, one toast.
  IndexInfo info = add_index(kNew, "docs", dir_.path() / "docs", 5);
  registry_.clear();
  std::filesystem::remove(data_dir() / "indexes.json");
  info.file_count = 2;
  tx.send(index_event::Done{info});
  tx.reset();
  app->poll_background();
  finish_jobs(*app);  // the registry is written off the frame
  EXPECT_TRUE(app->index_jobs.empty());
  EXPECT_FALSE(app->busy_indexes->contains(kNew));
  EXPECT_EQ(toasts(*app), (std::vector<std::pair<ToastKind, std::string>>{
                              {ToastKind::kSuccess, "索引「docs」构建完成，共 2 个文件"}}));
  EXPECT_EQ(app->index_manager.indexes().at(kNew), info);
  EXPECT_TRUE(app->checked_indexes.contains(kNew));
  EXPECT_EQ(app->watchers.count(kNew), 1u);
  auto saved = IndexManager::load();
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->indexes().at(kNew), info);
}

TEST_F(AppTest, JobsEndingInOneFrameToastInListOrder) {
  auto app = create(false);
  UI_LANGUAGE = 1;
  struct Fed {
    std::string id;
    bool quiet;
    std::optional<IndexEvent> last;
  };
  IndexInfo empty;
  empty.id = kOld;
  empty.name = "empty";
  empty.index_path = (data_dir() / "indices" / kOld).string();
  IndexInfo quiet_done = empty;
  quiet_done.id = kMid;
  quiet_done.name = "quiet";
  quiet_done.index_path = (data_dir() / "indices" / kMid).string();
  quiet_done.file_count = 4;
  const std::vector<Fed> fed = {
      {kOld, false, IndexEvent{index_event::Done{empty}}},                    // no files
      {kMid, true, IndexEvent{index_event::Done{quiet_done}}},                // quiet success: no toast
      {kNew, true, IndexEvent{index_event::Failed{"disk full"}}},             // quiet failure: shown
      {"44444444-4444-4444-8444-444444444444", false, std::nullopt},          // crashed worker
  };
  std::vector<quillon::Sender<IndexEvent>> senders;
  for (const Fed& job : fed) {
    auto [tx, rx] = quillon::unbounded_channel<IndexEvent>();
    app->busy_indexes->insert(job.id);
    app->index_jobs.push_back(IndexJob{rx, job.id, "Preparing…", 0, 0, job.quiet, std::nullopt, {}});
    if (job.last) tx.send(*job.last);
    if (job.last) {
      senders.push_back(tx);
    }
  }
  // The crashed worker's channel is closed; the others stay open.
  app->poll_background();
  EXPECT_TRUE(app->index_jobs.empty());
  for (const Fed& job : fed) EXPECT_FALSE(app->busy_indexes->contains(job.id)) << job.id;
  EXPECT_EQ(toasts(*app), (std::vector<std::pair<ToastKind, std::string>>{
                              {ToastKind::kWarning, "No indexable text files found in \"empty\""},
                              {ToastKind::kError, "Indexing failed: disk full"},
                              {ToastKind::kError, "Indexing failed: the index worker crashed (see logs/crash.log)"},
                          }));
  // The index without files is registered all the same.
  EXPECT_EQ(app->index_manager.indexes().count(kOld), 1u);
}

// A worker whose body throws, started as every index worker is: the crash
// report gets it, the program goes on, and the next frame shows the failure.
TEST_F(AppTest, WorkerThatThrowsIsReportedAndShownAsAnErrorToast) {
  auto app = create(false);
  std::mutex mutex;
  std::vector<quillon::PanicReport> reports;
  quillon::set_panic_hook([&](const quillon::PanicReport& report) {
    std::lock_guard lock(mutex);
    reports.push_back(report);
  });
  for (const bool quiet : {true, false}) {
    auto [tx, rx] = quillon::unbounded_channel<IndexEvent>();
    ASSERT_TRUE(app->busy_indexes->insert(kNew));
    app->index_jobs.push_back(IndexJob{rx, kNew, "准备中…", 0, 0, quiet, std::nullopt, {}});
    app::spawn_worker("index-update", [tx = std::move(tx), quiet]() mutable {
      tx.send(index_event::Scanning{});
      if (quiet) throw std::runtime_error("disk on fire");
      quillon::panic("broken invariant");
    });
    finish_jobs(*app);
    EXPECT_FALSE(app->busy_indexes->contains(kNew));
  }
  quillon::set_panic_hook({});
  const std::string crashed = "索引失败: 索引线程异常终止（详见 logs/crash.log）";
  EXPECT_EQ(toasts(*app), (std::vector<std::pair<ToastKind, std::string>>{{ToastKind::kError, crashed},
                                                                          {ToastKind::kError, crashed}}));
  std::lock_guard lock(mutex);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].thread_name, "index-update");
  EXPECT_EQ(reports[0].message, "disk on fire");
  EXPECT_EQ(reports[1].message, "broken invariant");
  EXPECT_TRUE(reports[1].location.has_value());
}

TEST_F(AppTest, QuietUpdateOfAnUncheckedIndexChecksItAgain) {
  std::filesystem::create_directories(dir_.path() / "docs");
  const IndexInfo info = add_index(kNew, "docs", dir_.path() / "docs", 5);
  auto app = create(false);
  app->checked_indexes.clear();
  auto [tx, rx] = quillon::unbounded_channel<IndexEvent>();
  app->busy_indexes->insert(kNew);
  app->index_jobs.push_back(IndexJob{rx, kNew, "", 0, 0, true, std::nullopt, {}});
  tx.send(index_event::Done{info});
  app->poll_background();
  EXPECT_TRUE(app->checked_indexes.contains(kNew));
  EXPECT_TRUE(toasts(*app).empty());
}

TEST_F(AppTest, ARegistryThatCannotBeSavedIsTold) {
  std::filesystem::create_directories(dir_.path() / "docs");
  IndexInfo info = add_index(kNew, "docs", dir_.path() / "docs", 5);
  info.file_count = 3;
  auto app = create(false);
  // A directory in the registry file's place: the save's rename fails.
  std::filesystem::remove(data_dir() / "indexes.json");
  std::filesystem::create_directories(data_dir() / "indexes.json" / "x");
  auto [tx, rx] = quillon::unbounded_channel<IndexEvent>();
  app->busy_indexes->insert(kNew);
  app->index_jobs.push_back(IndexJob{rx, kNew, "", 0, 0, false, std::nullopt, {}});
  tx.send(index_event::Done{info});
  finish_jobs(*app);
  // The build did succeed; the list did not reach the file.
  const auto shown = toasts(*app);
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0], (std::pair<ToastKind, std::string>{ToastKind::kSuccess, "索引「docs」构建完成，共 3 个文件"}));
  EXPECT_EQ(shown[1].first, ToastKind::kError);
  EXPECT_TRUE(shown[1].second.starts_with("保存索引列表失败: ")) << shown[1].second;
  EXPECT_EQ(app->index_manager.indexes().at(kNew), info);  // kept in memory

  // A deletion that cannot save says so, not that it succeeded, and leaves
  // the index's files for the registry file that still lists them.
  std::filesystem::create_directories(data_dir() / "indices" / kNew);
  app->toasts.clear();
  app->delete_index(kNew, "docs");
  finish_jobs(*app);
  const auto after_delete = toasts(*app);
  ASSERT_EQ(after_delete.size(), 1u);
  EXPECT_TRUE(after_delete[0].second.starts_with("保存索引列表失败: ")) << after_delete[0].second;
  EXPECT_TRUE(std::filesystem::exists(data_dir() / "indices" / kNew / "removal.mark"));

  // The next start, the registry file still naming the index, finishes the
  // deletion the user asked for.
  app.reset();
  std::filesystem::remove_all(data_dir() / "indexes.json");
  write_file(data_dir() / "indexes.json", indexer::serialize_registry(registry_));
  auto restarted = create(false);
  EXPECT_EQ(restarted->index_manager.indexes().count(kNew), 0u);
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "indices" / kNew));
  EXPECT_TRUE(toasts(*restarted).empty());
}

TEST_F(AppTest, RebuildOfABusyIndexWarnsAndQuietUpdatesLeaveTheReaderCache) {
  const auto folder = dir_.path() / "docs";
  std::filesystem::create_directories(folder);
  for (int i = 0; i < 50; ++i) write_file(folder / ("f" + std::to_string(i) + ".txt"), "text " + std::to_string(i));
  add_index(kNew, "docs", folder, 5);
  auto app = create(false);
  std::vector<std::string> evicted;
  app->reader_cache_invalidate = [&](const std::string& id) { evicted.push_back(id); };

  app->start_index_update(kNew, false);
  app->start_index_update(kNew, false);  // while the first runs
  app->start_index_update(kNew, true);   // a watcher report racing with it
  EXPECT_EQ(app->index_jobs.size(), 1u);
  EXPECT_EQ(evicted, std::vector<std::string>{kNew});
  EXPECT_EQ(toasts(*app), (std::vector<std::pair<ToastKind, std::string>>{
                              {ToastKind::kInfo, "重建索引「docs」"},
                              {ToastKind::kWarning, "该索引正在更新中，请稍候"}}));
  finish_jobs(*app);
  EXPECT_EQ(toasts(*app).back(), (std::pair<ToastKind, std::string>{ToastKind::kSuccess, "索引「docs」构建完成，共 50 个文件"}));

  app->start_index_update(kNew, true);
  EXPECT_EQ(app->index_jobs.size(), 1u);
  EXPECT_EQ(evicted.size(), 1u);  // quiet: left in place
  finish_jobs(*app);
}

TEST_F(AppTest, AddingAFolderBuildsANewIndex) {
  const auto folder = dir_.path() / "报告";
  std::filesystem::create_directories(folder);
  write_file(folder / "a.txt", "alpha");
  std::filesystem::create_directories(dir_.path() / "empty");
  auto app = create(false);

  std::optional<std::string> pick;
  app->pick_folder = [&] { return pick; };
  app->add_folder_index();  // cancelled
  EXPECT_TRUE(app->index_jobs.empty());
  EXPECT_TRUE(toasts(*app).empty());

  pick = folder.string();
  app->add_folder_index();
  ASSERT_EQ(app->index_jobs.size(), 1u);
  const std::string id = app->index_jobs[0].index_id;
  EXPECT_TRUE(indexer::is_version4_uuid(id)) << id;
  EXPECT_FALSE(app->index_jobs[0].quiet);
  EXPECT_EQ(app->index_jobs[0].status, "准备中…");
  EXPECT_EQ(toasts(*app).back(), (std::pair<ToastKind, std::string>{ToastKind::kInfo, "开始索引「报告」"}));
  finish_jobs(*app);
  const IndexInfo& info = app->index_manager.indexes().at(id);
  EXPECT_EQ(info.name, "报告");
  EXPECT_EQ(info.folder_path, folder.string());
  EXPECT_EQ(info.file_count, 1u);
  EXPECT_TRUE(app->checked_indexes.contains(id));
  EXPECT_EQ(toasts(*app).back(),
            (std::pair<ToastKind, std::string>{ToastKind::kSuccess, "索引「报告」构建完成，共 1 个文件"}));

  // The same folder again makes a second index; an empty folder warns.
  app->add_folder_index();
  pick = (dir_.path() / "empty").string();
  app->add_folder_index();
  finish_jobs(*app);
  EXPECT_EQ(app->index_manager.indexes().size(), 3u);
  const auto shown = toasts(*app);
  EXPECT_NE(std::find(shown.begin(), shown.end(),
                      std::pair<ToastKind, std::string>{ToastKind::kWarning, "索引「empty」未找到可索引的文本文件"}),
            shown.end());
}

// A folder is registered, on disk, the moment it is added: a close or a
// crash during its first build cannot lose it. Until that build ends it is a
// job card only: not listed and not searched.
TEST_F(AppTest, AnAddedFolderIsRegisteredBeforeItsBuild) {
  const auto folder = docs_folder();
  auto app = create(false);
  app->pick_folder = [&] { return std::optional<std::string>(folder.string()); };
  app->add_folder_index();
  ASSERT_EQ(app->index_jobs.size(), 1u);
  const std::string id = app->index_jobs[0].index_id;
  // The registry's first write from now on.
  ASSERT_TRUE(wait_until([&] {
    app->poll_disk_jobs();
    return app->disk_jobs->pending() == 0;
  }));
  auto stored = IndexManager::load();
  ASSERT_TRUE(stored.ok());
  ASSERT_EQ(stored->indexes().count(id), 1u);
  EXPECT_EQ(stored->indexes().at(id).folder_path, folder.string());
  EXPECT_EQ(stored->indexes().at(id).index_path, (data_dir() / "indices" / id).string());
  EXPECT_TRUE(app::listed_index_infos(*app).empty());
  EXPECT_FALSE(app->checked_indexes.contains(id));
  finish_jobs(*app);
  ASSERT_EQ(app::listed_index_infos(*app).size(), 1u);
  EXPECT_EQ(app::listed_index_infos(*app)[0]->file_count, 1u);
  EXPECT_TRUE(app->checked_indexes.contains(id));
}

// A first build the last run did not finish (no manifest yet) starts again
// at the next start, also without the start-up refresh, and is listed once
// it is done; one whose folder is gone is listed at once, unchecked, for
// the user to rebuild or delete.
TEST_F(AppTest, AnUnfinishedFirstBuildResumesAtTheNextStart) {
  const auto folder = docs_folder();
  add_index(kNew, "docs", folder, 5);
  add_index(kOld, "gone", dir_.path() / "gone", 1);
  for (const char* id : {kNew, kOld}) std::filesystem::remove(data_dir() / "indices" / id / "manifest.json");
  write_file(data_dir() / "indices" / kNew / "half-written.store", "partial");
  auto app = create(false);
  EXPECT_EQ(app->index_jobs.size(), 1u);
  EXPECT_TRUE(app->busy_indexes->contains(kNew));
  EXPECT_FALSE(app->checked_indexes.contains(kNew));
  ASSERT_EQ(app::listed_index_infos(*app).size(), 1u);
  EXPECT_EQ(app::listed_index_infos(*app)[0]->id, kOld);
  EXPECT_FALSE(app->checked_indexes.contains(kOld));
  finish_jobs(*app);
  EXPECT_TRUE(app->checked_indexes.contains(kNew));
  EXPECT_EQ(app->index_manager.indexes().at(kNew).file_count, 1u);
  EXPECT_EQ(app::listed_index_infos(*app).size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "indices" / kNew / "half-written.store"));
  EXPECT_EQ(app->watchers.count(kNew), 1u);
}

// A first build that fails leaves its folder registered: listed, unchecked,
// ready to be rebuilt or deleted.
TEST_F(AppTest, AFailedFirstBuildStaysRegistered) {
  auto app = create(false);
  const auto folder = dir_.path() / "missing";
  app->pick_folder = [&] { return std::optional<std::string>(folder.string()); };
  app->add_folder_index();
  const std::string id = app->index_jobs.at(0).index_id;
  finish_jobs(*app);
  EXPECT_EQ(toasts(*app).back().first, ToastKind::kError);
  ASSERT_EQ(app::listed_index_infos(*app).size(), 1u);
  EXPECT_EQ(app::listed_index_infos(*app)[0]->id, id);
  EXPECT_FALSE(app->checked_indexes.contains(id));
  EXPECT_EQ(IndexManager::load()->indexes().count(id), 1u);
}

// The temporary files of interrupted writes of the registry and of
// manifests go at the next start. An index folder that no entry names and
// nothing identifies stays, unlisted, and the user is told where; anything
// not named like an index stays untold.
TEST_F(AppTest, StartUpRemovesInterruptedWritesAndKeepsUnnamedFolders) {
  const auto folder = docs_folder();
  add_index(kNew, "docs", folder, 5);
  const auto indices = data_dir() / "indices";
  std::filesystem::create_directories(indices / kOld / "sub");
  write_file(indices / kOld / "sub" / "x.store", "stray");
  std::filesystem::create_directories(indices / "notes");
  write_file(data_dir() / ".indexes.json.tmp-Ab12Cd", "{");
  write_file(indices / kNew / ".manifest.json.tmp-Ab12Cd", "{");
  auto app = create(false);
  EXPECT_TRUE(std::filesystem::exists(indices / kOld / "sub" / "x.store"));
  EXPECT_TRUE(std::filesystem::exists(indices / "notes"));
  EXPECT_TRUE(std::filesystem::exists(indices / kNew / "manifest.json"));
  EXPECT_FALSE(std::filesystem::exists(data_dir() / ".indexes.json.tmp-Ab12Cd"));
  EXPECT_FALSE(std::filesystem::exists(indices / kNew / ".manifest.json.tmp-Ab12Cd"));
  EXPECT_EQ(app->index_manager.indexes().size(), 1u);
  EXPECT_EQ(toasts(*app), (std::vector<std::pair<ToastKind, std::string>>{
                              {ToastKind::kWarning, "1 个索引文件夹无法识别，未列出，保留在 " + indices.string()}}));
}

// An update that finds the index damaged says so on its job card for the
// rest of the job.
TEST_F(AppTest, ARebuildOfADamagedIndexIsShownOnItsJobCard) {
  auto app = create(false);
  auto [tx, rx] = quillon::unbounded_channel<IndexEvent>();
  app->busy_indexes->insert(kNew);
  app->index_jobs.push_back(IndexJob{rx, kNew, "准备中…", 0, 0, true, std::nullopt, {}});
  tx.send(index_event::Rebuilding{"Data corruption"});
  tx.send(index_event::Progress{"a.txt", 1, 1});
  app->poll_background();
  EXPECT_EQ(app->index_jobs.at(0).status, "a.txt");
  EXPECT_EQ(app->index_jobs.at(0).warning, "索引文件已损坏，正在从头重建");
}

TEST_F(AppTest, AFolderWhoseNameIsNotUtf8IsIndexedWatchedAndRegisteredByItsBytes) {
  // "国家" in GBK, as an archive unpacked from such a system names it.
  const std::string gbk = "\xB9\xFA\xBC\xD2";
  const auto folder = dir_.path() / gbk;
  std::filesystem::create_directories(folder);
  write_file(folder / "a.txt", "alpha");
  auto app = create(false);
  app->pick_folder = [&] { return std::optional<std::string>(folder.string()); };
  app->add_folder_index();
  ASSERT_EQ(app->index_jobs.size(), 1u);
  const std::string id = app->index_jobs[0].index_id;
  finish_jobs(*app);
  const IndexInfo& info = app->index_manager.indexes().at(id);
  EXPECT_EQ(info.folder_path, folder.string());
  EXPECT_EQ(info.name, quillon::lossy_utf8(gbk));  // display text
  EXPECT_EQ(info.file_count, 1u);
  EXPECT_EQ(app->watchers.count(id), 1u);
  EXPECT_EQ(toasts(*app).back(),
            (std::pair<ToastKind, std::string>{ToastKind::kSuccess,
                                               "索引「" + quillon::lossy_utf8(gbk) + "」构建完成，共 1 个文件"}));
  // The registry file keeps the bytes: the next start finds the folder.
  auto saved = IndexManager::load();
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->indexes().at(id), info);
  app.reset();
  auto restarted = create(false);
  EXPECT_EQ(restarted->watchers.count(id), 1u);
}

TEST_F(AppTest, DeleteRemovesTheIndexButNotTheDocuments) {
  const auto folder = docs_folder();
  add_index(kNew, "docs", folder, 5);
  add_index(kOld, "kept", folder, 1);
  auto app = create(true);
  finish_jobs(*app);
  std::vector<std::string> evicted;
  app->reader_cache_invalidate = [&](const std::string& id) { evicted.push_back(id); };
  app->toasts.clear();
  ASSERT_TRUE(std::filesystem::exists(data_dir() / "indices" / kNew / "meta.json"));

  LogCapture log;
  app->delete_index(kNew, "docs");
  // The card leaves the list at once; the files go off the frame.
  EXPECT_EQ(app->index_manager.indexes().count(kNew), 0u);
  EXPECT_TRUE(toasts(*app).empty());
  finish_jobs(*app);
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "indices" / kNew));
  EXPECT_TRUE(std::filesystem::exists(data_dir() / "indices" / kOld));
  EXPECT_TRUE(std::filesystem::exists(folder / "a.txt"));
  EXPECT_EQ(app->index_manager.indexes().count(kNew), 0u);
  EXPECT_FALSE(app->checked_indexes.contains(kNew));
  EXPECT_EQ(app->watchers.count(kNew), 0u);
  EXPECT_EQ(evicted, std::vector<std::string>{kNew});
  EXPECT_EQ(toasts(*app), (std::vector<std::pair<ToastKind, std::string>>{{ToastKind::kSuccess, "索引「docs」已删除"}}));
  EXPECT_EQ(messages(log, LogLevel::kInfo, "nimbat_search::watcher"), std::vector<std::string>{std::string("停止监听索引: ") + kNew});
  auto saved = IndexManager::load();
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->indexes().count(kNew), 0u);
  EXPECT_EQ(saved->indexes().count(kOld), 1u);

  // An id no longer registered: the rest still runs, with the empty name.
  app->toasts.clear();
  app->delete_index(kNew, "");
  finish_jobs(*app);
  EXPECT_EQ(toasts(*app), (std::vector<std::pair<ToastKind, std::string>>{{ToastKind::kSuccess, "索引「」已删除"}}));
}

TEST_F(AppTest, DeleteIsRefusedWhileBusyAndKeepsWhatIsNotAnIndexDirectory) {
  const auto folder = docs_folder();
  add_index(kNew, "docs", folder, 5);
  // An entry whose index directory is a link to a folder of the user's.
  const auto elsewhere = dir_.path() / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  write_file(elsewhere / "a.txt", "alpha");
  std::filesystem::create_directories(data_dir() / "indices");
  std::filesystem::create_directory_symlink(elsewhere, data_dir() / "indices" / kOld);
  add_index(kOld, "linked", folder, 1);
  // An entry whose directory was removed by hand.
  add_index(kMid, "gone", folder, 2);
  std::filesystem::remove_all(data_dir() / "indices" / kMid);
  auto app = create(false);

  // Busy: refused, and the card, the watcher and the entry all stay.
  app->start_index_update(kNew, true);
  app->delete_index(kNew, "docs");
  EXPECT_EQ(toasts(*app), (std::vector<std::pair<ToastKind, std::string>>{
                              {ToastKind::kWarning, "该索引正在更新中，请在更新结束后再删除"}}));
  EXPECT_EQ(app->index_manager.indexes().count(kNew), 1u);
  EXPECT_EQ(app->watchers.count(kNew), 1u);
  finish_jobs(*app);
  EXPECT_TRUE(std::filesystem::exists(data_dir() / "indices" / kNew));

  // Not an index directory: nothing behind the link is touched, and the
  // toast says why; the index leaves the list and the registry file alike,
  // so that it does not come back at the next start.
  UI_LANGUAGE = 1;
  app->toasts.clear();
  app->delete_index(kOld, "linked");
  finish_jobs(*app);
  EXPECT_TRUE(std::filesystem::exists(elsewhere / "a.txt"));
  EXPECT_TRUE(std::filesystem::is_symlink(data_dir() / "indices" / kOld));
  EXPECT_EQ(toasts(*app), (std::vector<std::pair<ToastKind, std::string>>{
                              {ToastKind::kError, "Delete failed: " + (data_dir() / "indices" / kOld).string() +
                                                      " is not an index directory of this program"}}));
  EXPECT_EQ(app->index_manager.indexes().count(kOld), 0u);
  EXPECT_FALSE(app->checked_indexes.contains(kOld));
  UI_LANGUAGE = 0;

  app->toasts.clear();
  app->delete_index(kMid, "gone");
  finish_jobs(*app);
  EXPECT_EQ(toasts(*app), (std::vector<std::pair<ToastKind, std::string>>{{ToastKind::kSuccess, "索引「gone」已删除"}}));

  // After a restart: the memory and the file agreed.
  app.reset();
  auto restarted = create(false);
  EXPECT_EQ(restarted->index_manager.indexes().count(kOld), 0u);
  EXPECT_EQ(restarted->index_manager.indexes().count(kMid), 0u);
  EXPECT_EQ(restarted->index_manager.indexes().count(kNew), 1u);
}

// An index folder goes only once neither the registry nor its copy names
// its index, else a later repair from the copy would list an index without
// its files: while the copy cannot be written the folder stays, marked,
// and the start after the copy can be written finishes the deletion.
TEST_F(AppTest, ADeletionWaitsForTheCopyOfTheList) {
  register_two_indexes();
  const auto index_dir = data_dir() / "indices" / kNew;
  const auto copy = data_dir() / "indexes.json.bak";
  auto app = create(false);
  std::filesystem::remove(copy);
  std::filesystem::create_directories(copy / "x");  // the copy's rename fails
  app->delete_index(kNew, "docs");
  finish_jobs(*app);
  const auto shown = toasts(*app);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].first, ToastKind::kError);
  EXPECT_TRUE(shown[0].second.starts_with("删除失败: 索引已移除，但其文件未能全部删除，仍在 " + index_dir.string()))
      << shown[0].second;
  EXPECT_TRUE(std::filesystem::exists(index_dir / "manifest.json"));
  EXPECT_TRUE(std::filesystem::exists(index_dir / "removal.mark"));
  EXPECT_EQ(IndexManager::load_from(data_dir())->indexes().count(kNew), 0u);
  app.reset();

  // Still no copy: not listed, and kept.
  app = create(false);
  EXPECT_EQ(app->index_manager.indexes().count(kNew), 0u);
  EXPECT_TRUE(std::filesystem::exists(index_dir / "manifest.json"));
  app.reset();

  std::filesystem::remove_all(copy);
  app = create(false);
  EXPECT_EQ(app->index_manager.indexes().count(kNew), 0u);
  EXPECT_FALSE(std::filesystem::exists(index_dir));
  EXPECT_EQ(read_file(copy), indexer::serialize_registry({{kOld, registry_.at(kOld)}}));
  EXPECT_TRUE(toasts(*app).empty());
}

TEST_F(AppTest, RestoredLanguageAndThemeSetTitleAndBytes) {
  storage_.set_string("app_settings", "(theme:Dark,page_size:50,lang:En,search:\"x\")");
  storage_.set_string("search_history", "[\"a\",\"b\"]");
  auto app = create(false);
  EXPECT_EQ(ctx_.title(), "Nimbat-AI File Index & Search System");
  EXPECT_EQ(UI_THEME.load(), 1);
  EXPECT_EQ(UI_LANGUAGE.load(), 1);
  EXPECT_EQ(app->settings.page_size, 50u);
  EXPECT_EQ(app->search_history, (std::vector<std::string>{"a", "b"}));
  // The dark visuals are in place.
  const ImVec4 field = ImGui::GetStyle().Colors[ImGuiCol_FrameBg];
  EXPECT_NEAR(field.x * 255, 0x16, 0.5);
  EXPECT_NEAR(field.z * 255, 0x1E, 0.5);
  const ImVec4 pressed = ImGui::GetStyle().Colors[ImGuiCol_ButtonActive];
  EXPECT_NEAR(pressed.x * 255, 0x60, 0.5);

  toolkit::Storage saved;
  app->save_state(saved);
  EXPECT_EQ(saved.get_string("theme_mode"), "Dark");
  EXPECT_EQ(saved.get_string("search_history"), "[\"a\",\"b\"]");
  EXPECT_EQ(saved.get_string("app_settings"),
            "(theme:Dark,page_size:50,log_level:\"\",lang:En,filename_only:false,detail_view:Snippets)");
}

// Only a data directory that cannot be made ends the program at start-up;
// a registry file that cannot be read does not (below).
TEST_F(AppTest, ADataDirectoryThatCannotBeMadeEndsTheProgram) {
  std::filesystem::create_directories(data_dir().parent_path());
  write_file(data_dir(), "a file");
  EXPECT_EQ(panic_message([&] { create(true); }).rfind("初始化索引管理器失败: ", 0), 0u);
}

// Whatever is wrong with the registry file, two starts keep every index
// folder, list every index whose folder tells what it is, run, and tell the
// user once.
TEST_F(AppTest, EveryIndexFolderOutlivesAListThatDoesNotNameIt) {
  const auto indices = data_dir() / "indices";
  const auto registry = data_dir() / "indexes.json";
  const auto copy = data_dir() / "indexes.json.bak";
  const auto spoil_registration = [&](const char* id) { write_file(indices / id / "registration.json", "{\"id\""); };
  struct Case {
    const char* name;
    std::function<void()> spoil;
    std::set<std::string> listed;
    std::string toast;
  };
  const std::string unlisted_both = "2 个索引文件夹无法识别，未列出，保留在 " + indices.string();
  const std::vector<Case> cases = {
      {"an empty list", [&] { write_file(registry, "{}"); }, {kNew, kOld},
       "索引列表缺少 2 个索引，已从其副本和索引文件夹找回"},
      {"an older list naming one of the two",
       [&] { write_file(registry, indexer::serialize_registry({{kNew, registry_.at(kNew)}})); }, {kNew, kOld},
       "索引列表缺少 1 个索引，已从其副本和索引文件夹找回"},
      {"an older list, its copy lost",
       [&] {
         write_file(registry, indexer::serialize_registry({{kNew, registry_.at(kNew)}}));
         std::filesystem::remove(copy);
       },
       {kNew, kOld}, "索引列表缺少 1 个索引，已从其副本和索引文件夹找回"},
      {"a folder in its place",
       [&] {
         std::filesystem::remove(registry);
         std::filesystem::create_directories(registry / "x");
       },
       {kNew, kOld}, "索引列表文件无法读取，已从其副本和索引文件夹恢复 2 个索引"},
      {"a file its user may not read", [] { IndexManager::fail_next_registry_read_for_testing(EACCES); },
       {kNew, kOld}, "索引列表文件无法读取，已从其副本和索引文件夹恢复 2 个索引"},
      {"an I/O error", [] { IndexManager::fail_next_registry_read_for_testing(EIO); }, {kNew, kOld},
       "索引列表文件无法读取，已从其副本和索引文件夹恢复 2 个索引"},
      {"damaged, no copy, no readable registration",
       [&] {
         write_file(registry, "{\"");
         std::filesystem::remove(copy);
         spoil_registration(kNew);
         spoil_registration(kOld);
       },
       {}, "索引列表文件无法读取，已从其副本和索引文件夹恢复 0 个索引\n" + unlisted_both},
      {"damaged, no copy, one readable registration",
       [&] {
         write_file(registry, "\xff");
         std::filesystem::remove(copy);
         spoil_registration(kOld);
       },
       {kNew},
       "索引列表文件无法读取，已从其副本和索引文件夹恢复 1 个索引\n1 个索引文件夹无法识别，未列出，保留在 " +
           indices.string()},
      {"an empty list, no copy, no readable registration",
       [&] {
         write_file(registry, "{}");
         std::filesystem::remove(copy);
         spoil_registration(kNew);
         spoil_registration(kOld);
       },
       {}, unlisted_both},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(data_dir());
    registry_.clear();
    register_two_indexes();
    c.spoil();
    std::vector<std::pair<ToastKind, std::string>> told;
    for (int start = 1; start <= 2; ++start) {
      SCOPED_TRACE(start);
      auto app = create(false);
      for (const char* id : {kNew, kOld}) EXPECT_TRUE(std::filesystem::exists(indices / id / "manifest.json")) << id;
      std::set<std::string> listed;
      for (const IndexInfo* info : app::listed_index_infos(*app)) listed.insert(info->id);
      EXPECT_EQ(listed, c.listed);
      for (const std::string& id : c.listed) {
        EXPECT_TRUE(app->checked_indexes.contains(id)) << id;
        EXPECT_EQ(app->index_manager.indexes().at(id).folder_path, registry_.at(id).folder_path);
        EXPECT_EQ(app->index_manager.indexes().at(id).created_at, registry_.at(id).created_at);
      }
      const auto shown = toasts(*app);
      told.insert(told.end(), shown.begin(), shown.end());
      app.reset();  // written, as at a close
    }
    EXPECT_EQ(told, (std::vector<std::pair<ToastKind, std::string>>{{ToastKind::kWarning, c.toast}}));
    // The list as the two starts left it names what is listed, and so does
    // its copy (where a save was needed at all).
    auto stored = IndexManager::load_from(data_dir());
    ASSERT_TRUE(stored.ok());
    std::set<std::string> named;
    for (const auto& [id, info] : stored->indexes()) named.insert(id);
    EXPECT_EQ(named, c.listed);
    if (std::filesystem::exists(copy)) {
      EXPECT_EQ(read_file(copy), read_file(registry));
    }
  }
}

// A deletion cut short, at any point after its mark was written, is
// finished at the next start, whatever the lists still say: the index is
// not listed and its folder goes.
TEST_F(AppTest, ADeletionCutShortIsFinishedAtTheNextStart) {
  const auto indices = data_dir() / "indices";
  const auto registry = data_dir() / "indexes.json";
  struct Case {
    const char* name;
    std::function<void()> cut;
  };
  const std::vector<Case> cases = {
      {"right after the mark", [] {}},
      {"after the registry, before its copy",
       [&] { write_file(registry, indexer::serialize_registry({{kOld, registry_.at(kOld)}})); }},
      {"half-way through the removal",
       [&] {
         write_file(registry, indexer::serialize_registry({{kOld, registry_.at(kOld)}}));
         write_file(data_dir() / "indexes.json.bak", read_file(registry));
         std::filesystem::remove(indices / kNew / "manifest.json");
         std::filesystem::remove(indices / kNew / "registration.json");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(data_dir());
    registry_.clear();
    register_two_indexes();
    ASSERT_TRUE(indexer::mark_removal(indices / kNew).ok());
    c.cut();
    for (int start = 1; start <= 2; ++start) {
      SCOPED_TRACE(start);
      auto app = create(false);
      EXPECT_FALSE(std::filesystem::exists(indices / kNew));
      EXPECT_EQ(app->index_manager.indexes().count(kNew), 0u);
      EXPECT_FALSE(app->checked_indexes.contains(kNew));
      EXPECT_EQ(app->watchers.count(kNew), 0u);
      EXPECT_TRUE(app->index_manager.indexes().contains(kOld));
      EXPECT_TRUE(std::filesystem::exists(indices / kOld / "manifest.json"));
      EXPECT_TRUE(toasts(*app).empty());
    }
    for (const char* file : {"indexes.json", "indexes.json.bak"}) {
      EXPECT_EQ(read_file(data_dir() / file), indexer::serialize_registry({{kOld, registry_.at(kOld)}})) << file;
    }
  }
}


// Builds the index of `folder` as the Add Folder Index button does, then
// closes the window; the new index's id.
std::string build_and_close(App& app, const std::filesystem::path& folder) {
  app.pick_folder = [&] { return std::optional<std::string>(folder.string()); };
  app.add_folder_index();
  const std::string id = app.index_jobs.at(0).index_id;
  EXPECT_TRUE(wait_until(
      [&] {
        app.poll_background();
        return app.index_jobs.empty() && app.disk_jobs->pending() == 0;
      },
      std::chrono::seconds(60)));
  app.on_exit();
  return id;
}

// Runs the frames' background work until the index jobs, the start-up check
// and the disk work have all ended; the warnings the job cards showed.
std::vector<std::string> run_until_settled(App& app) {
  std::vector<std::string> warnings;
  EXPECT_TRUE(wait_until(
      [&] {
        app.poll_background();
        for (const IndexJob& job : app.index_jobs) {
          if (job.warning && (warnings.empty() || warnings.back() != *job.warning)) warnings.push_back(*job.warning);
        }
        return app.index_jobs.empty() && !app.index_in_check && app.indexes_to_check.empty() &&
               app.disk_jobs->pending() == 0;
      },
      std::chrono::seconds(60)));
  return warnings;
}

// Damage at rest that no update would open, some of it giving wrong
// results without an error: one start, with no file of the folder changed,
// finds it and rebuilds the index from scratch on a job card that says so.
TEST_F(AppTest, OneStartHealsDamageThatNoChangedFileRevealed) {
  using indexer::testing_util::Harm;
  struct Case {
    const char* extension;
    Harm harm;
  };
  const std::vector<Case> cases = {
      {".term", Harm::kZeroedTenth}, {".idx", Harm::kEightBitsFlipped}, {".store", Harm::kZeroedTenth},
      {".pos", Harm::kGarbage},      {".fieldnorm", Harm::kDeleted},    {".term", Harm::kTruncated},
  };
  const auto folder = dir_.path() / "docs";
  std::filesystem::create_directories(folder);
  for (int i = 0; i < 30; ++i) {
    write_file(folder / ("n" + std::to_string(i) + ".txt"),
               "configuration file " + std::to_string(i) + " error cmake " + std::string(static_cast<size_t>(i), 'x'));
  }
  const std::vector<std::string> clean = indexer::testing_util::clean_build_contents(folder);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.extension) + " " + indexer::testing_util::harm_name(c.harm));
    std::filesystem::remove_all(data_dir());
    std::string id;
    {
      auto app = create(false);
      id = build_and_close(*app, folder);
    }
    const auto index_dir = data_dir() / "indices" / id;
    ASSERT_EQ(indexer::testing_util::index_contents(index_dir), clean);
    std::filesystem::path target;
    for (const auto& entry : std::filesystem::directory_iterator(index_dir)) {
      if (entry.path().extension() == c.extension) target = entry.path();
    }
    ASSERT_FALSE(target.empty());
    ASSERT_TRUE(indexer::testing_util::harm_file(target, c.harm));

    LogCapture log;
    auto app = create(/*startup=*/true, /*check_indexes=*/true);
    EXPECT_EQ(app->indexes_to_check, std::deque<std::string>{id});
    EXPECT_EQ(run_until_settled(*app), std::vector<std::string>{"索引文件已损坏，正在从头重建"});
    EXPECT_EQ(indexer::testing_util::index_contents(index_dir), clean);
    EXPECT_TRUE(app->toasts.empty());  // quiet, as the update that meets damage
    const auto warnings = messages(log, LogLevel::kWarn, "nimbat_search::app");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].starts_with("索引「docs」的文件已损坏")) << warnings[0];
    EXPECT_EQ(app->index_manager.indexes().at(id).file_count, 30u);
    app->on_exit();
  }
}

// While an index is checked no update of it runs: one asked for meanwhile
// starts when the check answers; one the user asked for is still his (its
// toast and its verified rebuild). A sound index is not rebuilt.
TEST_F(AppTest, UpdatesAskedForDuringTheCheckStartWhenItAnswers) {
  const auto folder = docs_folder();
  std::string id;
  {
    auto app = create(false);
    id = build_and_close(*app, folder);
  }
  auto app = create(false, /*check_indexes=*/true);
  app->poll_background();
  ASSERT_EQ(app->index_in_check, id);
  EXPECT_TRUE(app->busy_indexes->contains(id));
  app->start_index_update(id, /*quiet=*/true);
  app->start_index_update(id, /*quiet=*/false);
  EXPECT_TRUE(app->index_jobs.empty());
  EXPECT_TRUE(app->toasts.empty());
  ASSERT_TRUE(wait_until(
      [&] {
        app->poll_background();
        return !app->index_in_check;
      },
      std::chrono::seconds(60)));
  ASSERT_EQ(app->index_jobs.size(), 1u);
  EXPECT_FALSE(app->index_jobs[0].quiet);
  EXPECT_EQ(toasts(*app), (std::vector<std::pair<ToastKind, std::string>>{{ToastKind::kInfo, "重建索引「docs」"}}));
  EXPECT_TRUE(run_until_settled(*app).empty());
  EXPECT_TRUE(app->updates_after_check.empty());
  EXPECT_FALSE(app->busy_indexes->contains(id));
}

// A registry file damaged in any of these ways keeps every registration and
// every index folder: the list comes back from the copy beside it, or from
// the index folders when the copy is gone too; the user is told, and the
// recovered list is saved.
TEST_F(AppTest, ADamagedRegistryKeepsEveryRegistrationAndIndexFolder) {
  const auto docs = docs_folder();
  const auto more = dir_.path() / "more";
  std::filesystem::create_directories(more);
  write_file(more / "b.txt", "bravo");
  std::map<std::string, IndexInfo> registered;
  {
    auto app = create(false);
    build_and_close(*app, docs);
  }
  {
    auto app = create(false);
    build_and_close(*app, more);
    registered = app->index_manager.indexes();
  }
  ASSERT_EQ(registered.size(), 2u);
  const std::string text = read_file(data_dir() / "indexes.json");
  struct Case {
    const char* name;
    std::string damaged;
    bool copy_lost;
  };
  const std::vector<Case> cases = {
      {"truncated", text.substr(0, text.size() / 2), false},
      {"emptied", "", false},
      {"invalid JSON", std::string(text).replace(text.find(':'), 1, ";"), false},
      {"invalid UTF-8", std::string(text).replace(text.find("docs"), 1, "\xC3"), false},
      {"truncated, copy lost", text.substr(0, 7), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(data_dir() / "indexes.json", c.damaged);
    if (c.copy_lost) std::filesystem::remove(data_dir() / "indexes.json.bak");
    auto app = create(false);
    ASSERT_EQ(app->index_manager.indexes().size(), 2u);
    for (const auto& [id, info] : registered) {
      SCOPED_TRACE(id);
      const IndexInfo& got = app->index_manager.indexes().at(id);
      EXPECT_EQ(got.name, info.name);
      EXPECT_EQ(got.folder_path, info.folder_path);
      EXPECT_EQ(got.created_at, info.created_at);
      EXPECT_EQ(got.file_count, info.file_count);
      if (!c.copy_lost) {
        EXPECT_EQ(got, info);
      }
      EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(info.index_path) / "manifest.json"));
      EXPECT_TRUE(app->checked_indexes.contains(id));
    }
    EXPECT_EQ(toasts(*app), (std::vector<std::pair<ToastKind, std::string>>{
                                {ToastKind::kWarning, "索引列表文件无法读取，已从其副本和索引文件夹恢复 2 个索引"}}));
    finish_jobs(*app);
    app->on_exit();
    // Saved: the next start reads it as it is, and tells nothing.
    auto again = IndexManager::load();
    ASSERT_TRUE(again.ok());
    EXPECT_TRUE(again->read_cleanly());
    EXPECT_EQ(again->indexes().size(), 2u);
    for (const auto& entry : std::filesystem::directory_iterator(data_dir())) {
      if (entry.path().filename().string().starts_with("indexes.json.unreadable-")) std::filesystem::remove(entry);
    }
  }
}

TEST_F(AppTest, FrameDrawsAndDrainsWatcherIds) {
  auto app = create(false);
  ImGuiIO& io = ImGui::GetIO();
  io.DisplaySize = ImVec2(1280, 800);
  ctx_.build_pending_fonts();
  app->watch_tx.send("some-id");
  LogCapture log;
  for (int frame = 0; frame < 2; ++frame) {
    ImGui::NewFrame();
    app->run_frame(ctx_);
    ImGui::Render();
  }
  EXPECT_EQ(log.messages(LogLevel::kDebug), std::vector<std::string>{"检测到文件变化，自动更新索引: some-id"});
  EXPECT_EQ(app->watch_rx.len(), 0u);
}

// The history popup closes on Escape and on a click outside it and its
// button; such a click reaches nothing else, not even what lies under the
// pointer.
TEST_F(AppTest, TheHistoryPopupClosesOnEscapeAndOnAClickOutsideThatDoesNothingElse) {
  add_index(kOld, "old", docs_folder(), 100);
  auto app = create(false);
  ImGuiIO& io = ImGui::GetIO();
  io.DisplaySize = ImVec2(1280, 800);
  io.DeltaTime = 1.f / 60;
  ctx_.build_pending_fonts();
  app->search_history = {"alpha", "bravo"};
  app->query_text = "typed";
  const auto frame = [&] {
    ImGui::NewFrame();
    app->run_frame(ctx_);
    ImGui::Render();
  };
  // A press and a release at `at`, each in a frame of its own, after a
  // frame of hovering.
  const auto click = [&](ImVec2 at) {
    io.MousePos = at;
    frame();
    io.MouseDown[0] = true;
    frame();
    io.MouseDown[0] = false;
    frame();
  };
  const auto open_popup = [&] {
    app->show_history = true;
    frame();
    frame();
    ASSERT_TRUE(app->history_popup_area);
  };
  open_popup();
  const App::HistoryPopupArea area = *app->history_popup_area;

  // Outside the popup: the index card in the left panel, off its checkbox
  // and buttons (a click sensed by the card itself), and the name-only
  // switch right of the history button (a button).
  ImVec2 list_top(-1, -1);
  for (const ImGuiWindow* window : ImGui::GetCurrentContext()->Windows) {
    if (std::string_view(window->Name).starts_with("##index_panel/##index_list")) list_top = window->Pos;
  }
  ASSERT_GE(list_top.x, 0);
  struct Target {
    std::string name;
    ImVec2 at;
    std::function<bool()> changed;
  };
  const std::vector<Target> targets = {
      {"the index card", ImVec2(list_top.x + 200, list_top.y + 46),
       [&] { return !app->checked_indexes.contains(kOld); }},
      {"the name-only switch", ImVec2(area.button_max.x + 16, (area.button_min.y + area.button_max.y) / 2),
       [&] { return app->settings.filename_only; }},
  };
  for (const Target& target : targets) {
    ASSERT_FALSE(target.changed()) << target.name;
    open_popup();
    ASSERT_FALSE(ImRect(area.popup_min, area.popup_max).Contains(target.at)) << target.name;
    click(target.at);
    EXPECT_FALSE(app->show_history) << target.name;
    EXPECT_FALSE(target.changed()) << target.name;
    EXPECT_EQ(app->query_text, "typed") << target.name;
    EXPECT_FALSE(app->searching) << target.name;
    EXPECT_TRUE(app->toasts.empty()) << target.name;
  }

  // A click inside the popup, off its entries, keeps it open.
  open_popup();
  click(ImVec2(area.popup_min.x + 4, area.popup_min.y + 4));
  EXPECT_TRUE(app->show_history);

  // Escape closes it, the query staying as it is.
  io.KeysDown[SDL_SCANCODE_ESCAPE] = true;
  frame();
  io.KeysDown[SDL_SCANCODE_ESCAPE] = false;
  frame();
  EXPECT_FALSE(app->show_history);
  EXPECT_FALSE(app->history_popup_area);
  EXPECT_EQ(app->query_text, "typed");
  EXPECT_TRUE(app->toasts.empty());

  // With the popup closed, the same clicks are the targets' own.
  for (const Target& target : targets) {
    click(target.at);
    EXPECT_TRUE(target.changed()) << target.name;
  }
}

TEST(FolderPickerTest, ThePickedPathKeepsItsBytes) {
  TempFolder dir;
  // A stand-in picker printing a GBK folder name and the final line feed;
  // then one that is cancelled (exit status 1).
  const auto picker = dir.path() / "zenity";
  EnvScope path("PATH", dir.path().string() + ":" + (getenv("PATH") ? getenv("PATH") : ""));
  write_file(picker, "#!/bin/sh\nprintf '/mnt/\\271\\372\\274\\322 x\\n'\n");
  std::filesystem::permissions(picker, std::filesystem::perms::owner_all);
  EXPECT_EQ(app::pick_folder(), std::optional<std::string>("/mnt/\xB9\xFA\xBC\xD2 x"));
  write_file(picker, "#!/bin/sh\nexit 1\n");
  EXPECT_EQ(app::pick_folder(), std::nullopt);
}

TEST(SortedIndexInfosTest, NewestFirst) {
  std::map<std::string, IndexInfo> registry;
  for (const auto& [id, created] : std::vector<std::pair<std::string, uint64_t>>{{"a", 5}, {"b", 9}, {"c", 1}}) {
    registry[id].id = id;
    registry[id].created_at = created;
  }
  std::vector<std::string> order;
  for (const IndexInfo* info : app::sorted_index_infos(registry)) order.push_back(info->id);
  EXPECT_EQ(order, (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_TRUE(app::sorted_index_infos({}).empty());
}

}  // namespace
}  // namespace nimbat
