// The main window's index work stopped with SIGKILL, or closed with one of
// the close signals, at random moments of first builds, updates and their
// merges, again and again: every close ends the program by itself with
// status 0, and after a last start that runs to its end, every folder whose
// adding was reported is registered, each index equals a clean build of its
// folder, and no file is left that an index does not use. And one program
// per data folder.
//
// CI runs a few rounds; NIMBAT_KILL_ROUNDS=N runs N rounds (with
// NIMBAT_KILL_SEED to vary them) and reports how many kills or closes hit a
// running program. The long run of kills, outside CI:
//   NIMBAT_KILL_ROUNDS=200 NIMBAT_KILL_SEED=11 build/test/src/app/nimbat_app_kill_test
// passed with 167 kills of a running program in its 200 rounds (39 s on
// two cores).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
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

// How the rounds end the program: SIGKILL, or one of the signals that ask
// it to close (a different one each round, drawn with the kill's moment).
enum class Ending { kKill, kClose };

struct Rounds {
  size_t signalled = 0;  // rounds whose signal found the program running
  std::vector<int64_t> close_ms;  // per close: signal to exit
};

// Runs `rounds` starts of the program (adding a folder, or starting with
// the start-up update of every index after a few file changes), each ended
// at a random moment; then a last start that runs to its end, after which
// every folder whose adding was reported is registered, each index equals
// a clean build of its folder, and no file is left that an index does not
// use. A close must end the program by itself with status 0 and no crash
// report.
// Whether `root` or anything below it is open to the group or others.
std::vector<std::string> open_to_others(const fs::path& root) {
  std::vector<std::string> out;
  const auto check = [&](const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && !S_ISLNK(st.st_mode) && (st.st_mode & 077) != 0) out.push_back(path);
  };
  check(root);
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) check(it->path());
  return out;
}

Rounds run_rounds(Ending ending, size_t rounds, uint32_t seed) {
  // The usual umask: what the program makes is private all the same.
  const mode_t previous_umask = ::umask(022);
  std::mt19937 rng(seed);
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
  Rounds outcome_counts;
  size_t edits = 0;
  // How long a run of each kind can take when nothing stops it: the longest
  // that ended by itself, or the latest signal that still found one
  // running. Signals are drawn within a little more than that, so that most
  // land in the work (a first build, an update, the merges its commit
  // started) rather than after the program has ended by itself. Until a run
  // of the kind is seen, 1.5 s.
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
    const int64_t signal_after_ms = static_cast<int64_t>(rng() % static_cast<uint64_t>(range_ms + 1));
    const int close_signals[] = {SIGTERM, SIGINT, SIGHUP};
    const int signal_number = ending == Ending::kKill ? SIGKILL : close_signals[rng() % 3];
    const auto started = std::chrono::steady_clock::now();
    // A close is timed from the moment the program has its handlers: before
    // that, nothing of it runs that a signal could cut short.
    const std::string_view ready = ending == Ending::kKill ? "" : "ready\n";
    const ChildRun outcome = run_child(args, std::chrono::milliseconds(signal_after_ms), ready, signal_number);
    const int64_t ran_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    if (outcome.killed) ++outcome_counts.signalled;
    if (ending == Ending::kClose) {
      SCOPED_TRACE(signal_number);
      EXPECT_EQ(outcome.end_signal, 0);
      EXPECT_EQ(outcome.exit_code, 0);
      EXPECT_FALSE(fs::exists(data_home / "logs" / "crash.log"));
      if (outcome.killed) outcome_counts.close_ms.push_back(outcome.ended_after_signal.count());
    }
    whole_run_ms[kind] = std::max(whole_run_ms[kind], outcome.killed ? signal_after_ms : ran_ms);
    if (kind == "add" && outcome.out.find("added") != std::string::npos) reported_added.insert(args[3]);
  }

  // The last start runs to its end.
  const ChildRun last = run_child({NIMBAT_KILL_APP, data_home.string(), "run"});
  EXPECT_EQ(last.exit_code, 0);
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
  // The indexes hold the documents' text, the log their names.
  EXPECT_EQ(open_to_others(data_dir), std::vector<std::string>{});
  EXPECT_EQ(open_to_others(data_home / "logs"), std::vector<std::string>{});
  ::umask(previous_umask);
  return outcome_counts;
}

TEST(AppKillTest, EveryAddedFolderSurvivesKillsAsACleanBuild) {
  const Rounds done = run_rounds(Ending::kKill, env_number("NIMBAT_KILL_ROUNDS", 10),
                                 static_cast<uint32_t>(env_number("NIMBAT_KILL_SEED", 2024)));
  std::printf("%zu kills of a running program\n", done.signalled);
}

// Regression: a close during a build (SIGTERM, as the session's end sends;
// the window's close ends the same way) ran the process's exit while the
// build thread worked and crashed it. Every close now ends the program by
// itself with status 0, and what it cut short is taken up by the next
// start as after a kill.
TEST(AppKillTest, EveryCloseBySignalExitsCleanlyAndLosesNothing) {
  const Rounds done = run_rounds(Ending::kClose, env_number("NIMBAT_KILL_ROUNDS", 10),
                                 static_cast<uint32_t>(env_number("NIMBAT_KILL_SEED", 2024)) + 1);
  std::vector<int64_t> ms = done.close_ms;
  std::sort(ms.begin(), ms.end());
  std::printf("%zu closes of a running program; signal to exit: median %lld ms, longest %lld ms\n",
              done.signalled, ms.empty() ? 0LL : static_cast<long long>(ms[ms.size() / 2]),
              ms.empty() ? 0LL : static_cast<long long>(ms.back()));
}

// A second start on the data folder of a running one ends at once with its
// refusal, before it reads or writes anything there: the first one's build
// goes on and ends as a clean build.
TEST(AppKillTest, ASecondStartOnTheSameDataFolderEndsAndLeavesTheFirstAlone) {
  TempFolder root;
  const fs::path data_home = root.path() / "data";
  const fs::path data_dir = data_home / IndexManager::kDataDirName;
  const fs::path folder = root.path() / "docs";
  fs::create_directories(folder);
  for (int i = 0; i < 600; ++i) {
    write_file(folder / ("file" + std::to_string(i) + ".txt"), "words of file " + std::to_string(i) + " 中文内容");
  }
  // Each file's extraction waits a little: the first start is still
  // building when the second comes, however fast the machine.
  quillon::testing_util::EnvScope slow("NIMBAT_KILL_APP_EXTRACT_DELAY_US", "20000");
  ChildRun first;
  std::thread first_run([&] { first = run_child({NIMBAT_KILL_APP, data_home.string(), "add", folder.string()}); });
  const fs::path registry_file = data_dir / IndexManager::kRegistryFile;
  ASSERT_TRUE(quillon::testing_util::wait_until([&] { return !registered(data_dir).empty(); }, std::chrono::seconds(60)));
  const std::string id = registered(data_dir).begin()->second;
  const std::string registry_before = read_file(registry_file);
  const ChildRun second = run_child({NIMBAT_KILL_APP, data_home.string(), "run"});
  const bool first_was_building = !fs::exists(data_dir / IndexManager::kIndicesDir / id / "manifest.json");
  const std::string registry_after = read_file(registry_file);
  first_run.join();
  EXPECT_EQ(second.exit_code, 2);
  EXPECT_EQ(second.out, "ready\nin use\n");
  EXPECT_TRUE(first_was_building);
  EXPECT_EQ(registry_after, registry_before);
  EXPECT_EQ(first.exit_code, 0);
  EXPECT_NE(first.out.find("added"), std::string::npos);
  EXPECT_EQ(index_contents(data_dir / IndexManager::kIndicesDir / id), clean_build_contents(folder));
  EXPECT_FALSE(fs::exists(data_home / "logs" / "crash.log"));
}

}  // namespace
}  // namespace nimbat
