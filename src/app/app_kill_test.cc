// The main window's index work stopped with SIGKILL at random moments of
// first builds, updates and their merges, again and again: after a last
// start that runs to its end, every folder whose adding was reported is
// registered, each index equals a clean build of its folder, and no file is
// left that an index does not use.
//
// CI runs a few rounds; NIMBAT_KILL_ROUNDS=N runs N rounds (with
// NIMBAT_KILL_SEED to vary them) and reports how many kills hit a running
// program. The long run, outside CI:
//   NIMBAT_KILL_ROUNDS=200 NIMBAT_KILL_SEED=11 build/test/src/app/nimbat_app_kill_test
// passed with 167 kills of a running program in its 200 rounds (39 s on
// two cores).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/common/testing/test_util.h"
#include "src/indexer/index_manager.h"
#include "src/indexer/testing/index_contents.h"

namespace nimbat {
namespace {

namespace fs = std::filesystem;
using indexer::testing_util::clean_build_contents;
using indexer::testing_util::index_contents;
using indexer::testing_util::unused_files;
using quillon::testing_util::ChildRun;
using quillon::testing_util::read_file;
using quillon::testing_util::run_child;
using quillon::testing_util::TempFolder;
using quillon::testing_util::write_file;

// Folder -> id of the registered indexes.
std::map<std::string, std::string> registered(const fs::path& data_dir) {
  std::map<std::string, std::string> out;
  const fs::path registry = data_dir / IndexManager::kRegistryFile;
  if (!fs::exists(registry)) return out;
  auto parsed = indexer::parse_registry(read_file(registry));
  EXPECT_TRUE(parsed.ok());
  if (!parsed.ok()) return out;
  for (const auto& [id, info] : *parsed) out.emplace(info.folder_path, id);
  return out;
}

size_t env_number(const char* name, size_t fallback) {
  const char* text = std::getenv(name);
  return text != nullptr ? static_cast<size_t>(std::strtoull(text, nullptr, 10)) : fallback;
}

TEST(AppKillTest, EveryAddedFolderSurvivesKillsAsACleanBuild) {
  const size_t rounds = env_number("NIMBAT_KILL_ROUNDS", 10);
  std::mt19937 rng(static_cast<uint32_t>(env_number("NIMBAT_KILL_SEED", 2024)));
  TempFolder root;
  const fs::path data_home = root.path() / "data";
  const fs::path data_dir = data_home / IndexManager::kDataDirName;
  std::vector<fs::path> folders;
  for (int f = 0; f < 3; ++f) {
    folders.push_back(root.path() / ("folder" + std::to_string(f)));
    fs::create_directories(folders.back());
    for (int i = 0; i < 40; ++i) {
      write_file(folders.back() / ("file" + std::to_string(i) + ".txt"),
                 "words of file " + std::to_string(i) + " in folder " + std::to_string(f) + " 中文内容");
    }
  }
  std::set<std::string> reported_added;
  size_t kills = 0;
  size_t edits = 0;
  // How long a run of each kind can take when nothing stops it: the longest
  // that ended by itself, or the latest kill that still found one running.
  // Kills are drawn within a little more than that, so that most land in
  // the work (a first build, an update, the merges its commit started)
  // rather than after the program has ended by itself. Until a run of the
  // kind is seen, 1.5 s.
  std::map<std::string, int64_t> whole_run_ms;
  for (size_t round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    const auto registry = registered(data_dir);
    std::vector<fs::path> unregistered;
    for (const fs::path& folder : folders) {
      if (!registry.contains(folder.string())) unregistered.push_back(folder);
    }
    std::vector<std::string> args = {data_home.string(), "run"};
    if (!unregistered.empty() && (registry.empty() || rng() % 3 == 0)) {
      args = {data_home.string(), "add", unregistered[rng() % unregistered.size()].string()};
    } else {
      // Changes for the start-up update: an edit, a new file, a removal.
      const fs::path& folder = folders[rng() % folders.size()];
      ++edits;
      write_file(folder / ("file" + std::to_string(rng() % 40) + ".txt"), "edited " + std::to_string(edits));
      write_file(folder / ("new" + std::to_string(edits) + ".txt"), "new file " + std::to_string(edits));
      fs::remove(folder / ("new" + std::to_string(rng() % (edits + 1)) + ".txt"));
    }
    args.insert(args.begin(), NIMBAT_KILL_APP);
    const std::string kind = args[2];
    const int64_t range_ms = whole_run_ms[kind] > 0 ? whole_run_ms[kind] * 5 / 4 : 1500;
    const int64_t kill_after_ms = static_cast<int64_t>(rng() % static_cast<uint64_t>(range_ms + 1));
    const auto started = std::chrono::steady_clock::now();
    const ChildRun outcome = run_child(args, std::chrono::milliseconds(kill_after_ms));
    const int64_t ran_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    if (outcome.killed) ++kills;
    whole_run_ms[kind] = std::max(whole_run_ms[kind], outcome.killed ? kill_after_ms : ran_ms);
    if (kind == "add" && outcome.out.find("added") != std::string::npos) reported_added.insert(args[3]);
  }
  std::printf("%zu rounds, %zu kills of a running program\n", rounds, kills);

  // The last start runs to its end.
  const ChildRun last = run_child({NIMBAT_KILL_APP, data_home.string(), "run"});
  ASSERT_EQ(last.exit_code, 0);
  const auto registry = registered(data_dir);
  for (const std::string& folder : reported_added) EXPECT_TRUE(registry.contains(folder)) << folder;
  std::set<std::string> index_dirs;
  std::error_code ec;
  for (fs::directory_iterator it(data_dir / IndexManager::kIndicesDir, ec), end; !ec && it != end; it.increment(ec)) {
    index_dirs.insert(it->path().filename());
  }
  std::set<std::string> ids;
  for (const auto& [folder, id] : registry) {
    SCOPED_TRACE(folder);
    ids.insert(id);
    const fs::path index_dir = data_dir / IndexManager::kIndicesDir / id;
    EXPECT_EQ(index_contents(index_dir), clean_build_contents(folder));
    EXPECT_EQ(unused_files(index_dir), std::vector<std::string>{});
  }
  EXPECT_EQ(index_dirs, ids);
  for (const auto& entry : fs::directory_iterator(data_dir)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".indexes.json.tmp-")) << entry.path();
  }
}

}  // namespace
}  // namespace nimbat
