#include "src/app/app.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "engine/common/testing/test_util.h"
#include "src/main/testing_log_capture.h"

namespace nimbat {
namespace {

using quillon::testing_util::panic_message;
using quillon::testing_util::read_file;
using quillon::testing_util::TempFolder;
using quillon::testing_util::wait_until;
using quillon::testing_util::write_file;
using testing_util::LogCapture;

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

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
    return info;
  }

  std::unique_ptr<App> create(bool startup) {
    toolkit::CreationContext creation{ctx_, &storage_};
    return App::create(creation, true, startup);
  }

  // Drains the app's channels until its index jobs have ended.
  static void finish_jobs(App& app) {
    ASSERT_TRUE(wait_until(
        [&] {
          app.poll_background();
          return app.jobs.empty();
        },
        std::chrono::seconds(60)));
  }

  TempFolder dir_;
  ScopedEnv data_home_{"XDG_DATA_HOME", (dir_.path() / "data").string()};
  ScopedEnv config_home_{"XDG_CONFIG_HOME", (dir_.path() / "config").string()};
  toolkit::Context ctx_;
  toolkit::Storage storage_;
  std::map<std::string, IndexInfo> registry_;
};

std::vector<std::string> messages(const LogCapture& log, LogLevel level, std::string_view target) {
  std::vector<std::string> out;
  for (const auto& r : log.records()) {
    if (r.level == level && r.target == target) out.push_back(r.message);
  }
  return out;
}

constexpr const char* kOld = "11111111-1111-4111-8111-111111111111";
constexpr const char* kMid = "22222222-2222-4222-8222-222222222222";
constexpr const char* kNew = "33333333-3333-4333-8333-333333333333";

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
  EXPECT_EQ(app->jobs.size(), 2u);
  finish_jobs(*app);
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
  EXPECT_TRUE(app->jobs.empty());
  EXPECT_TRUE(log.messages(LogLevel::kDebug).empty());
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
  ASSERT_EQ(app->jobs.size(), 1u);
  EXPECT_TRUE(app->jobs[0].quiet);
  EXPECT_TRUE(app->busy_indexes->contains(kNew));
  // A second quiet update while the first runs is not started.
  app->start_index_update(kNew, true);
  EXPECT_EQ(app->jobs.size(), 1u);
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
  EXPECT_TRUE(app->jobs.empty());
  EXPECT_FALSE(app->busy_indexes->contains("not-registered"));
}

// A change in a watched folder reaches the index: the watcher's id starts a
// quiet update that re-indexes the changed file.
TEST_F(AppTest, ChangedFileInAWatchedFolderIsReindexed) {
  const auto folder = dir_.path() / "docs";
  std::filesystem::create_directories(folder);
  write_file(folder / "a.txt", "alpha");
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

TEST_F(AppTest, FailedUpdateIsLoggedAndFreesTheIndex) {
  const auto folder = dir_.path() / "docs";
  std::filesystem::create_directories(folder);
  write_file(folder / "a.txt", "alpha");
  add_index(kNew, "docs", folder, 7);
  auto app = create(true);
  finish_jobs(*app);
  std::filesystem::remove_all(folder);
  LogCapture log;
  app->start_index_update(kNew, false);
  finish_jobs(*app);
  EXPECT_FALSE(app->busy_indexes->contains(kNew));
  const auto errors = messages(log, LogLevel::kError, "nimbat_search::app");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with(std::string("索引更新失败 ") + kNew + ": 无法读取文件夹 ")) << errors[0];
  // The registry entry is left as it was.
  EXPECT_EQ(app->index_manager.indexes().at(kNew).file_count, 1u);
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

TEST_F(AppTest, UnreadableRegistryEndsTheProgram) {
  std::filesystem::create_directories(data_dir() / "indexes.json");
  EXPECT_EQ(panic_message([&] { create(true); }).rfind("初始化索引管理器失败: ", 0), 0u);
}

TEST_F(AppTest, UnparsableRegistryStartsEmpty) {
  std::filesystem::create_directories(data_dir());
  write_file(data_dir() / "indexes.json", "{oops");
  auto app = create(true);
  EXPECT_TRUE(app->index_manager.indexes().empty());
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
