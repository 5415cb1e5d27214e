// The search page's App side: searching and its warnings, load more,
// selecting hits, the export and the log level, on real indexes.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "engine/common/testing/test_util.h"
#include "src/app/app.h"
#include "src/app/search_texts.h"
#include "src/main/ui_state.h"
#include "src/indexer/index_manager.h"
#include "src/main/testing_log_capture.h"

namespace nimbat {
namespace {

using quillon::testing_util::EnvScope;
using quillon::testing_util::read_file;
using quillon::testing_util::TempFolder;
using quillon::testing_util::wait_until;
using quillon::testing_util::write_file;

constexpr const char* kDocs = "44444444-4444-4444-8444-444444444444";

class SearchAppTest : public testing::Test {
 protected:
  void SetUp() override {
    ImGui::CreateContext();
    ImGui::GetIO().IniFilename = nullptr;
  }
  void TearDown() override {
    ImGui::DestroyContext();
    UI_THEME = 0;
    UI_LANGUAGE = 0;
  }

  std::filesystem::path data_dir() const { return dir_.path() / "data" / "Korvane"; }

  // An app whose one index holds `count` notes mentioning alpha, built by
  // the start-up refresh.
  std::unique_ptr<App> app_with_notes(int count) { return app_with_folders({{kDocs, "docs", count}}); }

  struct NotesFolder {
    std::string id;
    std::string name;
    int count = 0;
    // Each note grown to about this many bytes of words that hardly
    // compress (0: one short line).
    size_t note_bytes = 0;
    // A word every note of this folder holds besides alpha.
    std::string word = "note";
  };
  // The same with one index per folder, each of its own notes.
  std::unique_ptr<App> app_with_folders(const std::vector<NotesFolder>& folders) {
    std::map<std::string, IndexInfo> registry;
    for (const NotesFolder& notes : folders) {
      const auto folder = dir_.path() / notes.name;
      std::filesystem::create_directories(folder);
      uint32_t state = 1;
      for (int i = 0; i < notes.count; ++i) {
        std::string text = "alpha " + notes.word + " " + std::to_string(i) + " " +
                           std::string(static_cast<size_t>(i % 7 + 1), 'x') + "\n";
        while (text.size() < notes.note_bytes) {
          state = state * 1664525u + 1013904223u;
          text += " w" + std::to_string(state >> 12);
        }
        write_file(folder / ("note" + std::to_string(100 + i) + ".txt"), text);
      }
      IndexInfo info;
      info.id = notes.id;
      info.name = notes.name;
      info.folder_path = folder.string();
      info.index_path = (data_dir() / "indices" / notes.id).string();
      registry.emplace(notes.id, info);
    }
    std::filesystem::create_directories(data_dir());
    write_file(data_dir() / "indexes.json", indexer::serialize_registry(registry));
    toolkit::CreationContext creation{ctx_, &storage_};
    auto app = App::create(creation, false, true);
    EXPECT_TRUE(wait_until(
        [&] {
          app->poll_background();
          return app->index_jobs.empty();
        },
        std::chrono::seconds(60)));
    app->toasts.clear();
    app->config_file = dir_.path() / "app_config.toml";
    return app;
  }

  static void finish_search(App& app) {
    ASSERT_TRUE(wait_until(
        [&] {
          app.poll_background();
          return !app.searching;
        },
        std::chrono::seconds(60)));
  }

  static void finish_detail(App& app) {
    ASSERT_TRUE(wait_until(
        [&] {
          app.poll_background();
          return !std::holds_alternative<detail_state::Loading>(app.detail);
        },
        std::chrono::seconds(60)));
  }

  // The rebuild of a damaged index ends without an error, and a search with
  // fresh readers finds all `hits` again, with no warning.
  static void expect_rebuilt_in_full(App& app, size_t hits) {
    EXPECT_TRUE(wait_until(
        [&] {
          app.poll_background();
          return app.index_jobs.empty();
        },
        std::chrono::seconds(60)));
    EXPECT_TRUE(toast_texts(app, ToastKind::kError).empty());
    app.toasts.clear();
    app.reader_cache->clear();
    app.start_search();
    finish_search(app);
    EXPECT_EQ(app.results.size(), hits);
    EXPECT_TRUE(toast_texts(app, ToastKind::kWarning).empty());
  }

  static std::vector<std::string> toast_texts(const App& app, ToastKind kind) {
    std::vector<std::string> out;
    for (const Toast& toast : app.toasts) {
      if (toast.kind == kind) out.push_back(toast.message);
    }
    return out;
  }

  TempFolder dir_;
  EnvScope data_home_{"XDG_DATA_HOME", (dir_.path() / "data").string()};
  EnvScope config_home_{"XDG_CONFIG_HOME", (dir_.path() / "config").string()};
  toolkit::Context ctx_;
  toolkit::Storage storage_;
};

TEST_F(SearchAppTest, RejectedQueriesWarnAndChangeNothing) {
  auto app = app_with_notes(3);
  const auto search_alpha = [&] {
    app->query_text = "alpha";
    app->start_search();
    finish_search(*app);
    ASSERT_EQ(app->results.size(), 3u);
    ASSERT_FALSE(app->query_rejected);
  };
  search_alpha();
  const std::vector<SearchHit> list = app->results;
  const std::vector<std::string> history = app->search_history;
  app->query_text = " \t\u3000";
  app->start_search();
  EXPECT_TRUE(app->toasts.empty());
  EXPECT_FALSE(app->query_rejected);
  for (const auto& [query, warning] : std::vector<std::pair<std::string, std::string>>{
           {"!!", "搜索关键词不能仅包含标点符号"}, {" a ", "搜索关键词至少需要 2 个字符"}}) {
    SCOPED_TRACE(query);
    search_alpha();
    app->toasts.clear();
    app->query_text = query;
    app->start_search();
    EXPECT_EQ(toast_texts(*app, ToastKind::kWarning), std::vector<std::string>{warning});
    EXPECT_FALSE(app->searching);
    EXPECT_EQ(app->results, list);
    EXPECT_EQ(app->search_history, history);
    // Refused like a query that does not parse: the summary line says
    // nothing was searched instead of counting the list kept.
    EXPECT_TRUE(app->query_rejected);
  }
  app->toasts.clear();
  app->checked_indexes.clear();
  app->query_text = "alpha";
  app->start_search();
  EXPECT_EQ(toast_texts(*app, ToastKind::kWarning), std::vector<std::string>{"请先在左侧选择至少一个索引"});
  EXPECT_EQ(app->search_history, history);
  EXPECT_FALSE(app->search_rx);
}

TEST_F(SearchAppTest, LoadMoreAsksForTheListsOwnQueryAndFilters) {
  auto app = app_with_notes(25);
  app->settings.page_size = 10;
  app->query_text = "  alpha ";
  app->start_search();
  EXPECT_TRUE(app->searching);
  EXPECT_EQ(app->search_history.front(), "alpha");
  finish_search(*app);
  ASSERT_EQ(app->results.size(), 10u);
  EXPECT_EQ(app->total_hits, 25u);
  EXPECT_EQ(app->load_more_total, 25u);
  EXPECT_EQ(app->results_query, "alpha");

  // The box and the filter choices change after the search: the next page
  // is still the list's.
  app->query_text = "nothing matches this";
  app->filter_file_type = "pdf";
  app->load_more();
  EXPECT_TRUE(app->appending);
  const CancelFlag first = app->cancel_flag;
  app->load_more();  // while the page is on its way: nothing
  EXPECT_EQ(app->cancel_flag, first);
  finish_search(*app);
  EXPECT_EQ(app->results.size(), 20u);
  app->load_more();
  finish_search(*app);
  ASSERT_EQ(app->results.size(), 25u);
  std::set<std::string> paths;
  for (const SearchHit& hit : app->results) paths.insert(hit.path);
  EXPECT_EQ(paths.size(), 25u);  // no page repeats a hit
  app->load_more();  // the list is complete
  EXPECT_FALSE(app->searching);
}

// Flips a bit in each of 8 bytes in the middle of every document store of
// the index `id`.
void damage_stores(const std::filesystem::path& data_dir, const std::string& id) {
  for (const auto& entry : std::filesystem::directory_iterator(data_dir / "indices" / id)) {
    if (entry.path().extension() != ".store") continue;
    std::fstream store(entry.path(), std::ios::in | std::ios::out | std::ios::binary);
    const auto middle = static_cast<std::streamoff>(std::filesystem::file_size(entry.path()) / 2);
    char bytes[8];
    store.seekg(middle);
    store.read(bytes, sizeof(bytes));
    for (char& byte : bytes) byte = static_cast<char>(byte ^ 0x10);
    store.seekp(middle);
    store.write(bytes, sizeof(bytes));
  }
}

TEST_F(SearchAppTest, DamageMetByASearchIsShownAndStartsOneVerifiedRebuild) {
  constexpr const char* kOther = "55555555-5555-4555-8555-555555555555";
  // Notes of a few kilobytes: their store has many blocks, and damage in
  // one leaves the others readable.
  auto app = app_with_folders({{kDocs, "docs", 40, 3000}, {kOther, "other", 3}});
  damage_stores(data_dir(), kDocs);
  const auto count_toasts = [&](ToastKind kind, const std::string& text) {
    const std::vector<std::string> texts = toast_texts(*app, kind);
    return std::count(texts.begin(), texts.end(), text);
  };
  const std::string damaged = "索引「docs」的文件已损坏，部分结果无法显示";
  const std::string rebuilding = "重建索引「docs」";

  app->query_text = "alpha";
  app->start_search();
  finish_search(*app);
  // Every readable hit is shown, the other index's all of them; the total
  // counts the unreadable ones too, and the list is complete.
  size_t from_docs = 0;
  size_t from_other = 0;
  for (const SearchHit& hit : app->results) ++(hit.index_id == kDocs ? from_docs : from_other);
  EXPECT_EQ(from_other, 3u);
  EXPECT_GT(from_docs, 0u);
  EXPECT_LT(from_docs, 40u);
  EXPECT_EQ(app->total_hits, 43u);
  EXPECT_EQ(app->results_next_offset, 43u);
  EXPECT_EQ(count_toasts(ToastKind::kWarning, damaged), 1);
  EXPECT_TRUE(toast_texts(*app, ToastKind::kError).empty());
  // The Rebuild button's verified rebuild, started once.
  EXPECT_EQ(count_toasts(ToastKind::kInfo, rebuilding), 1);
  EXPECT_EQ(app->damage_rebuilds, (std::set<std::string>{kDocs}));
  ASSERT_EQ(app->index_jobs.size(), 1u);
  EXPECT_EQ(app->index_jobs[0].index_id, kDocs);
  EXPECT_FALSE(app->index_jobs[0].quiet);

  // Another search while it runs: the damage may be met again, the rebuild
  // is not started again.
  app->start_search();
  finish_search(*app);
  EXPECT_EQ(count_toasts(ToastKind::kInfo, rebuilding), 1);
  // Rebuilt from its folder: every hit is back (a reader the second search
  // opened follows the new index when it next reloads; a fresh one sees it
  // at once).
  expect_rebuilt_in_full(*app, 43);
  EXPECT_EQ(app->total_hits, 43u);

  // Damage again in the same run: told, but a rebuild a search started once
  // is not started again by searches.
  damage_stores(data_dir(), kDocs);
  app->reader_cache->clear();
  app->start_search();
  finish_search(*app);
  EXPECT_EQ(count_toasts(ToastKind::kWarning, damaged), 1);
  EXPECT_EQ(count_toasts(ToastKind::kInfo, rebuilding), 0);
  EXPECT_TRUE(app->index_jobs.empty());
}

// An index file cut short by another program under the open index (a sync
// or backup tool, a disk repair). The search that reads it used to end the
// program with SIGBUS; now it names the index damaged and starts its
// verified rebuild, the other index's hits are shown, and once rebuilt the
// index answers in full.
class CutShortFileAppTest : public SearchAppTest, public testing::WithParamInterface<std::string> {};

TEST_P(CutShortFileAppTest, IsShownAsDamageAndRebuilt) {
  constexpr const char* kOther = "66666666-6666-4666-8666-666666666666";
  auto app = app_with_folders({{kDocs, "docs", 40, 3000}, {kOther, "other", 3, 0, "remark"}});
  // A first search opens both indexes' readers, and so maps their files as
  // they were. It shows none of docs' documents: one it had shown would stay
  // in the document store's block cache, and a later search could show it
  // again without reading the file at all.
  app->query_text = "remark";
  app->start_search();
  finish_search(*app);
  ASSERT_EQ(app->results.size(), 3u);
  ASSERT_EQ(app->reader_cache->size(), 2u);

  size_t cut = 0;
  for (const auto& entry : std::filesystem::directory_iterator(data_dir() / "indices" / kDocs)) {
    if (entry.path().extension() != GetParam()) continue;
    ASSERT_EQ(::truncate(entry.path().c_str(), 0), 0);
    ++cut;
  }
  ASSERT_GT(cut, 0u);
  app->query_text = "alpha";
  app->start_search();
  finish_search(*app);
  size_t from_other = 0;
  for (const SearchHit& hit : app->results) from_other += hit.index_id == kOther;
  EXPECT_EQ(from_other, 3u);
  const std::vector<std::string> warnings = toast_texts(*app, ToastKind::kWarning);
  EXPECT_EQ(std::count(warnings.begin(), warnings.end(), "索引「docs」的文件已损坏，部分结果无法显示"), 1);
  EXPECT_EQ(app->damage_rebuilds, (std::set<std::string>{kDocs}));
  ASSERT_EQ(app->index_jobs.size(), 1u);
  EXPECT_EQ(app->index_jobs[0].index_id, kDocs);
  expect_rebuilt_in_full(*app, 43);
}

INSTANTIATE_TEST_SUITE_P(FileKinds, CutShortFileAppTest, testing::Values(".term", ".store", ".idx"),
                         [](const testing::TestParamInfo<std::string>& info) { return info.param.substr(1); });

TEST_F(SearchAppTest, AQueryThatDoesNotParseKeepsTheListAndStaysOutOfTheHistory) {
  auto app = app_with_notes(12);
  app->settings.page_size = 5;
  app->query_text = "alpha";
  app->start_search();
  finish_search(*app);
  ASSERT_EQ(app->results.size(), 5u);
  app->select_result(2);
  finish_detail(*app);
  const std::vector<SearchHit> list = app->results;
  const std::vector<std::string> history = app->search_history;
  const auto total = app->total_hits;
  const auto elapsed = app->last_search_ms;

  struct Case {
    std::string query;
    uint8_t language;
    std::string toast;
  };
  const std::string zh_syntax = "查询无法解析：请检查引号和括号是否成对、AND / OR / NOT 两侧是否有词：{}";
  const std::string en_syntax =
      "Invalid query: check that quotes and brackets are paired and that AND, OR and NOT have words beside them: {}";
  const std::vector<Case> cases = {
      {"\"unbalanced quote", 0, fmt::format(fmt::runtime(zh_syntax), "\"unbalanced quote")},
      {"kernel AND", 1, fmt::format(fmt::runtime(en_syntax), "kernel AND")},
      {"(linux", 1, fmt::format(fmt::runtime(en_syntax), "(linux")},
      {"nosuchfield:alpha", 1, "Invalid query: there is no field named \"nosuchfield\" (use content: or filename:)"},
      {"content:/al.*/", 0, "查询无法解析：含有不支持的写法（例如正则表达式）"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    UI_LANGUAGE = c.language;
    app->toasts.clear();
    app->query_text = c.query;
    app->start_search();
    EXPECT_TRUE(app->results.empty());  // cleared while the search runs
    finish_search(*app);
    EXPECT_EQ(app->results, list);
    EXPECT_EQ(app->total_hits, total);
    EXPECT_EQ(app->last_search_ms, elapsed);
    EXPECT_EQ(app->load_more_total, 12u);
    EXPECT_EQ(app->results_query, "alpha");
    EXPECT_EQ(app->search_history, history);
    EXPECT_FALSE(app->replaced_list);
    // The summary must not count the list kept as the refused query's.
    EXPECT_TRUE(app->query_rejected);
    EXPECT_EQ(toast_texts(*app, ToastKind::kWarning), std::vector<std::string>{c.toast});
    EXPECT_TRUE(toast_texts(*app, ToastKind::kError).empty());
    // The selection is back, and its detail with it.
    EXPECT_EQ(app->selected, 2u);
    finish_detail(*app);
    const auto* loaded = std::get_if<detail_state::Loaded>(&app->detail);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->view.path, list[2].path);
  }
  UI_LANGUAGE = 0;

  // A valid search still on its way, replaced by one that does not parse:
  // the list before both comes back; the valid query keeps its place.
  app->query_text = "note";
  app->start_search();
  app->query_text = "(linux";
  app->start_search();
  finish_search(*app);
  EXPECT_EQ(app->results, list);
  EXPECT_EQ(app->search_history, (std::vector<std::string>{"note", "alpha"}));

  // The restored list is the list: load more goes on with its query.
  app->load_more();
  finish_search(*app);
  EXPECT_EQ(app->results.size(), 10u);
  EXPECT_TRUE(std::equal(list.begin(), list.end(), app->results.begin()));

  // The next search that runs is counted again.
  app->query_text = "note";
  app->start_search();
  EXPECT_FALSE(app->query_rejected);
  finish_search(*app);
  EXPECT_FALSE(app->query_rejected);
}

// Bytes that are not UTF-8 show as U+FFFD, so two such names can look the
// same; each hit still reaches its own file: its detail is that file's, and
// its path bytes (what the result actions hand on) are its real path.
TEST_F(SearchAppTest, AHitWhoseNameIsNotUtf8ReachesItsOwnFile) {
  const auto folder = dir_.path() / "docs";
  std::filesystem::create_directories(folder);
  write_file(folder / "caf\xe9.txt", "opaline acute\n");
  write_file(folder / "caf\xe8.txt", "opaline grave\n");
  auto app = app_with_notes(0);
  app->query_text = "opaline";
  app->start_search();
  finish_search(*app);
  ASSERT_EQ(app->results.size(), 2u);
  std::set<std::string> reached;
  for (uint64_t i = 0; i < 2; ++i) {
    const SearchHit hit = app->results[i];
    EXPECT_EQ(hit.path, (folder / "caf\uFFFD.txt").string());
    app->select_result(i);
    finish_detail(*app);
    const auto* loaded = std::get_if<detail_state::Loaded>(&app->detail);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->view.path, hit.path);
    EXPECT_EQ(loaded->view.path_bytes, hit.path_bytes);
    const std::string word = hit.path_bytes == (folder / "caf\xe9.txt").string() ? "acute" : "grave";
    EXPECT_NE(loaded->view.text.find(word), std::string::npos) << loaded->view.text;
    reached.insert(hit.path_bytes);
  }
  EXPECT_EQ(reached, (std::set<std::string>{(folder / "caf\xe9.txt").string(), (folder / "caf\xe8.txt").string()}));
}

TEST_F(SearchAppTest, TheOpenedIndexesAreLetGoWhileNoListIsShown) {
  auto app = app_with_notes(3);
  const auto search = [&](const char* query) {
    app->query_text = query;
    app->start_search();
    finish_search(*app);
  };
  search("alpha");
  ASSERT_EQ(app->results.size(), 3u);
  EXPECT_EQ(app->reader_cache->size(), 1u);
  // A query that does not parse puts the list back: the index stays open.
  search("\"unbalanced");
  EXPECT_EQ(app->results.size(), 3u);
  EXPECT_EQ(app->reader_cache->size(), 1u);
  search("nothingmatches");
  EXPECT_TRUE(app->results.empty());
  EXPECT_EQ(app->total_hits, 0u);
  EXPECT_EQ(app->reader_cache->size(), 0u);
  // The next search opens the index again.
  search("note");
  EXPECT_EQ(app->results.size(), 3u);
  EXPECT_EQ(app->reader_cache->size(), 1u);
}

TEST_F(SearchAppTest, AFailureOtherThanTheQueryIsToldNotShownAsAnEmptyList) {
  auto app = app_with_notes(2);
  app->query_text = "alpha";
  app->start_search();
  finish_search(*app);
  ASSERT_EQ(app->results.size(), 2u);
  app->reader_cache->invalidate(kDocs);
  app->index_manager.indexes()[kDocs].index_path = (dir_.path() / "nowhere").string();
  app->query_text = "note";
  app->start_search();
  finish_search(*app);
  EXPECT_TRUE(app->results.empty());
  EXPECT_FALSE(app->total_hits);  // not "no matching results"
  const auto errors = toast_texts(*app, ToastKind::kError);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("搜索失败: ")) << errors[0];
  EXPECT_NE(errors[0].find("nowhere"), std::string::npos) << errors[0];
  EXPECT_EQ(app->search_history.front(), "note");
}

TEST_F(SearchAppTest, LoadMoreAndTheHeaderUseTheIndexesTheListWasSearchedIn) {
  constexpr const char* kOther = "55555555-5555-4555-8555-555555555555";
  auto app = app_with_folders({{kDocs, "docs", 12}, {kOther, "other", 13}});
  ASSERT_EQ(app->checked_indexes.size(), 2u);
  app->settings.page_size = 10;
  app->query_text = "alpha";
  app->start_search();
  finish_search(*app);
  ASSERT_EQ(app->results.size(), 10u);
  EXPECT_EQ(app->total_hits, 25u);
  EXPECT_EQ(app->results_indexes, (std::vector<std::string>{kDocs, kOther}));

  // Checking one index off, and a third appearing checked (a build that
  // ended), change neither the next pages nor the count of the list's
  // indexes.
  app->checked_indexes.erase(kOther);
  app->checked_indexes.insert("66666666-6666-4666-8666-666666666666");
  for (size_t loaded : {20u, 25u}) {
    app->load_more();
    finish_search(*app);
    EXPECT_EQ(app->results.size(), loaded);
  }
  std::set<std::string> paths;
  for (const SearchHit& hit : app->results) paths.insert(hit.path);
  EXPECT_EQ(paths.size(), 25u);  // every hit of both indexes, none twice
  EXPECT_EQ(app->results_indexes.size(), 2u);

  // A new search takes the checked indexes, and the header follows once
  // its page arrives.
  app->query_text = "note";
  app->start_search();
  EXPECT_EQ(app->results_indexes.size(), 2u);
  finish_search(*app);
  EXPECT_EQ(app->results_indexes, std::vector<std::string>{kDocs});
  EXPECT_EQ(app->total_hits, 12u);
}

TEST_F(SearchAppTest, SelectingAHitLoadsItsDetailAndTheNewestSelectionWins) {
  auto app = app_with_notes(12);
  app->query_text = "alpha";
  app->start_search();
  finish_search(*app);
  ASSERT_EQ(app->results.size(), 12u);

  app->select_result(0);
  EXPECT_TRUE(std::holds_alternative<detail_state::Loading>(app->detail));
  finish_detail(*app);
  const auto* loaded = std::get_if<detail_state::Loaded>(&app->detail);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->view.path, app->results[0].path);
  EXPECT_FALSE(loaded->view.hits.empty());

  // Up and Down held: many selections at once; the pane ends on the last.
  for (uint64_t i = 0; i < 40; ++i) app->select_result(i % 12);
  EXPECT_EQ(app->selected, 39u % 12);
  finish_detail(*app);
  loaded = std::get_if<detail_state::Loaded>(&app->detail);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->view.path, app->results[39 % 12].path);

  // Out of range: only the selection changes.
  app->select_result(99);
  EXPECT_EQ(app->selected, 99u);
  EXPECT_TRUE(std::holds_alternative<detail_state::Loaded>(app->detail));

  // A hit whose index is gone from the registry.
  app->index_manager.indexes().clear();
  app->select_result(1);
  EXPECT_FALSE(app->detail_rx);
  const auto* failed = std::get_if<detail_state::Failed>(&app->detail);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->message, "打开索引失败");
}

// Every query of the README's "Using it", typed into the English window:
// the files it finds over a folder whose files tell the readings apart,
// or the warning it is refused with (the list then stays as it was).
TEST_F(SearchAppTest, TheReadmesQueriesDoWhatItSays) {
  const auto folder = dir_.path() / "docs";
  std::filesystem::create_directories(folder);
  for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{
           {"pangram.txt", "The quick brown fox jumps over the lazy dog\n"},
           {"quick.txt", "quick thinking saves time\n"},
           {"lazy.txt", "a lazy dog afternoon\n"},
           {"foxes.txt", "two foxes and a dog\n"},
           {"quickdog.txt", "QUICK DOG\n"},
           {"comma.txt", "quick, brown\n"},
           {"spaces.txt", "quick  brown\n"},
           {"lines.txt", "quick\nbrown\n"},
           {"report-2024.md", "quarterly figures\n"},
           {"fox-den.log", "an empty burrow\n"},
           {"lazy-cat.txt", "sleeps all day\n"},
           {"zh.txt", "文件搜索很快\n"},
           {"hamlet.txt", "to be or not to be\n"},
           {"apostrophe.txt", "don't panic, it's fine\n"},
           {"apart.txt", "don wrote t on the board\n"},
           {"meeting.txt", "meeting at 10:30 sharp\n"},
           {"broken.docx", "not a zip archive\n"},
       }) {
    write_file(folder / name, text);
  }
  // An old Word file's text in UTF-16: "ancient 文件".
  write_file(folder / "old.doc", std::string("a\0n\0c\0i\0e\0n\0t\0 \0\x87\x65\xf6\x4e", 20));
  auto app = app_with_notes(0);
  UI_LANGUAGE = 1;

  using Files = std::set<std::string>;
  const Files quick_and_dog = {"pangram.txt", "quickdog.txt"};
  const Files quick_without_dog = {"quick.txt", "comma.txt", "spaces.txt", "lines.txt"};
  Files with_quick = quick_and_dog;
  with_quick.insert(quick_without_dog.begin(), quick_without_dog.end());
  Files quick_or_lazy = with_quick;
  quick_or_lazy.insert({"lazy.txt", "lazy-cat.txt"});
  const std::string syntax =
      "Invalid query: check that quotes and brackets are paired and that AND, OR and NOT have words beside them: ";
  const std::string excluding = "Invalid query: it only excludes words; add at least one word to find";
  const std::string punctuation = "Search keyword cannot be only punctuation";

  struct Example {
    std::string query;
    Files found;
    // The warning of a refused query.
    std::string refusal = {};
    bool name_only = false;
  };
  const std::vector<Example> examples = {
      {"quick dog", quick_and_dog},
      {"quick AND dog", quick_and_dog},
      {"QUICK Dog", quick_and_dog},
      {"fox", {"pangram.txt", "fox-den.log"}},  // not foxes.txt
      {"文件", {"zh.txt"}},  // not old.doc
      {"ancient", {"old.doc"}},
      {"quick OR lazy", quick_or_lazy},
      {"or", {"hamlet.txt"}},
      {"and", {"foxes.txt"}},
      {"not", {"hamlet.txt"}},
      {"quick lazy OR dog", with_quick},
      {"quick (lazy OR dog)", quick_and_dog},
      {"(quick OR lazy) dog", {"pangram.txt", "quickdog.txt", "lazy.txt"}},
      {"quick NOT dog", quick_without_dog},
      {"quick -dog", quick_without_dog},
      {"quick AND NOT dog", {}},
      {"-dog", {}, excluding},
      {"NOT dog", {}, excluding},
      {"\"quick brown\"", {"pangram.txt"}},
      {"content:fox", {"pangram.txt"}},
      {"filename:report", {"report-2024.md"}},
      {"content:\"quick brown\"", {"pangram.txt"}},
      {"filename:(fox OR lazy)", {"fox-den.log", "lazy.txt", "lazy-cat.txt"}},
      {"filename:md", {"report-2024.md"}},
      {"fox", {"fox-den.log"}, {}, true},
      {"content:fox", {"pangram.txt"}, {}, true},
      {"10:30", {}, "Invalid query: there is no field named \"10\" (use content: or filename:)"},
      {"\"10:30\"", {"meeting.txt"}},
      {"*", {}, punctuation},
      {"report*", {}},
      {"\"quick bro\"*", {"pangram.txt"}},
      {"\"report\"*", {}, "Invalid query: the phrase report needs at least two words"},
      {"don't", {}, syntax + "don't"},
      {"it's", {}, syntax + "it's"},
      {"\"don't\"", {"apostrophe.txt"}},
      {"\"it's\"", {"apostrophe.txt"}},
      {"don t", {"apostrophe.txt", "apart.txt"}},
      {"\"quick", {}, syntax + "\"quick"},
      {"(quick", {}, syntax + "(quick"},
      {"quick)", {}, syntax + "quick)"},
      {"quick AND", {}, syntax + "quick AND"},
      {"OR dog", {}, syntax + "OR dog"},
      {"quick NOT", {}, syntax + "quick NOT"},
      {"!!", {}, punctuation},
      {"a", {}, "Search keyword needs at least 2 characters"},
      {"broken", {"broken.docx"}},  // its text cannot be read
  };
  for (const Example& e : examples) {
    SCOPED_TRACE(e.query + (e.name_only ? " (name only)" : ""));
    const std::vector<SearchHit> list = app->results;
    app->toasts.clear();
    app->settings.filename_only = e.name_only;
    app->query_text = e.query;
    app->start_search();
    finish_search(*app);
    if (e.refusal.empty()) {
      EXPECT_TRUE(app->toasts.empty());
      EXPECT_FALSE(app->query_rejected);
      Files found;
      for (const SearchHit& hit : app->results) found.insert(hit.filename);
      EXPECT_EQ(found, e.found);
    } else {
      EXPECT_EQ(toast_texts(*app, ToastKind::kWarning), std::vector<std::string>{e.refusal});
      EXPECT_TRUE(app->query_rejected);
      EXPECT_EQ(app->results, list);
    }
  }
}

TEST(DetailQueueTest, OneWorkerTakesTheNewestSelection) {
  app::DetailQueue queue;
  auto task = [](std::string path) {
    app::DetailTask t;
    t.path = std::move(path);
    return t;
  };
  EXPECT_TRUE(queue.post(task("a")));    // no worker yet: start one
  EXPECT_FALSE(queue.post(task("b")));   // it runs: b replaces a
  EXPECT_TRUE(queue.superseded());
  auto next = queue.take();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->path, "b");
  EXPECT_FALSE(queue.superseded());
  EXPECT_FALSE(queue.post(task("c")));
  EXPECT_FALSE(queue.post(task("d")));
  EXPECT_EQ(queue.take()->path, "d");
  EXPECT_FALSE(queue.take());           // the worker ends
  EXPECT_TRUE(queue.post(task("e")));    // so the next selection starts one
  queue.abandon();                       // a worker that failed
  EXPECT_FALSE(queue.superseded());
  EXPECT_TRUE(queue.post(task("f")));
}

// A close while a search, a detail and the preview of a selection run:
// each is called off or waited for, and none is left running.
TEST_F(SearchAppTest, ACloseWaitsForTheSearchAndTheDetail) {
  auto app = app_with_notes(50);
  app->settings.detail_view = DetailViewMode::kPreview;
  app->query_text = "alpha";
  app->start_search();
  finish_search(*app);
  ASSERT_FALSE(app->results.empty());
  app->select_result(0);
  finish_detail(*app);
  app->poll_background();  // the preview worker starts
  app->select_result(1);
  app->query_text = "note";
  app->start_search();
  ASSERT_GT(app->workers.size(), 0u);
  bool ended_at_once = false;
  app->end_process_now = [&] { ended_at_once = true; };
  app->on_exit();
  EXPECT_FALSE(ended_at_once);
  EXPECT_EQ(app->workers.size(), 0u);
}

TEST_F(SearchAppTest, ExportWritesTheListWithItsOwnQuery) {
  auto app = app_with_notes(3);
  std::vector<std::string> asked;
  std::optional<std::string> answer;
  app->ask_export_path = [&](app::ExportFormat format, const std::string& name) {
    asked.push_back(std::string(app::export_extension(format)) + ":" + name);
    return answer;
  };
  app->export_results(app::ExportFormat::kTxt);
  EXPECT_TRUE(asked.empty());
  EXPECT_EQ(toast_texts(*app, ToastKind::kWarning), std::vector<std::string>{"暂无可导出的搜索结果"});

  app->query_text = "alpha";
  app->start_search();
  finish_search(*app);
  app->query_text = "edited later";
  app->toasts.clear();
  app->export_results(app::ExportFormat::kCsv);  // cancelled
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_TRUE(asked[0].starts_with("csv:搜索结果_")) << asked[0];
  EXPECT_TRUE(app->toasts.empty());

  const auto target = dir_.path() / "out.txt";
  answer = target.string();
  app->export_results(app::ExportFormat::kTxt);
  const std::string text = read_file(target);
  EXPECT_NE(text.find("\n搜索关键词: alpha\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n结果总数: 3\n"), std::string::npos);
  EXPECT_EQ(toast_texts(*app, ToastKind::kSuccess),
            std::vector<std::string>{"已导出 3 条结果到 " + target.string()});

  app->toasts.clear();
  answer = (dir_.path() / "missing" / "out.csv").string();
  app->export_results(app::ExportFormat::kCsv);
  EXPECT_EQ(toast_texts(*app, ToastKind::kError),
            std::vector<std::string>{"导出失败: 写入导出文件失败: " + *answer});
}

TEST_F(SearchAppTest, TheLogLevelIsWrittenIntoTheConfigurationFile) {
  auto app = app_with_notes(1);
  // Missing: created with the defaults, then given the level.
  app->save_log_level("debug");
  EXPECT_EQ(app->settings.log_level, "debug");
  EXPECT_EQ(toast_texts(*app, ToastKind::kInfo), std::vector<std::string>{"日志级别已设为 debug，重启后生效"});
  EXPECT_EQ(read_file(app->config_file),
            "[log]\nlevel = \"debug\"\nfile = \"nimbat.log\"\n\n[filter]\nfilter_dev_dir = false\n\n[refresh]\n"
            "startup = true\n");

  // The other keys are written back as read; nothing is left beside it.
  write_file(app->config_file,
             "# mine\n[log]\nfile = \"x.log\"\nlevel = \"info\"\n[refresh]\nstartup = false\n");
  app->save_log_level("warn");
  EXPECT_EQ(read_file(app->config_file),
            "[log]\nlevel = \"warn\"\nfile = \"x.log\"\n\n[filter]\nfilter_dev_dir = false\n\n[refresh]\n"
            "startup = false\n");
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".app_config.toml")) << entry.path();
  }

  // Not TOML: told, the file left as it was, the choice kept anyway.
  app->toasts.clear();
  write_file(app->config_file, "[log\nlevel = \n");
  app->save_log_level("error");
  EXPECT_EQ(read_file(app->config_file), "[log\nlevel = \n");
  EXPECT_EQ(app->settings.log_level, "error");
  const auto errors = toast_texts(*app, ToastKind::kError);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("写入日志级别失败: ")) << errors[0];
}

}  // namespace
}  // namespace nimbat
