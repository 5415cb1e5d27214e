#include "src/main/data_folder.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "engine/common/testing/test_util.h"
#include "src/main/close_signals.h"

extern char** environ;

namespace nimbat::main {
namespace {

namespace fs = std::filesystem;
using quillon::testing_util::TempFolder;
using quillon::testing_util::write_file;

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Sets the umask for the life of the scope.
class UmaskScope {
 public:
  explicit UmaskScope(mode_t mask) : previous_(::umask(mask)) {}
  ~UmaskScope() { ::umask(previous_); }

 private:
  mode_t previous_;
};

// The folder is made, private, with its missing parents; the lock is the
// holder's alone until it goes, and a program started meanwhile does not
// carry it past the holder's end.
TEST(DataFolderTest, OneHolderAtATime) {
  TempFolder dir;
  const UmaskScope umask(022);
  const fs::path data_dir = dir.path() / "share" / "Korvane";
  auto first = lock_data_folder(data_dir);
  ASSERT_TRUE(first.ok()) << first.error().error;
  EXPECT_EQ(mode_of(dir.path() / "share"), 0700u);
  EXPECT_EQ(mode_of(data_dir), 0700u);
  EXPECT_EQ(mode_of(data_dir / kInstanceLockFile), 0600u);

  auto second = lock_data_folder(data_dir);
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(second.error().held_elsewhere);

  // A program started while the lock is held.
  char sleep_program[] = "/bin/sleep";
  char seconds[] = "600";
  char* argv[] = {sleep_program, seconds, nullptr};
  pid_t child = 0;
  ASSERT_EQ(::posix_spawn(&child, argv[0], nullptr, nullptr, argv, environ), 0);
  *first = DataFolderLock();
  auto third = lock_data_folder(data_dir);
  EXPECT_TRUE(third.ok());
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

TEST(DataFolderTest, AFolderThatCannotBeMadeIsNoLock) {
  TempFolder dir;
  write_file(dir.path() / "file", "x");
  auto refused = lock_data_folder(dir.path() / "file" / "Korvane");
  ASSERT_FALSE(refused.ok());
  EXPECT_FALSE(refused.error().held_elsewhere);
  EXPECT_FALSE(refused.error().error.empty());
}

// Missing folders are made 0700 whatever the umask; one that exists keeps
// its mode.
TEST(DataFolderTest, PrivateFoldersAreMadeOnlyWhereMissing) {
  TempFolder dir;
  const UmaskScope umask(0);
  fs::create_directories(dir.path() / "kept");
  ::chmod((dir.path() / "kept").c_str(), 0755);
  ASSERT_TRUE(create_private_dirs(dir.path() / "kept" / "a" / "b").ok());
  EXPECT_EQ(mode_of(dir.path() / "kept"), 0755u);
  EXPECT_EQ(mode_of(dir.path() / "kept" / "a"), 0700u);
  EXPECT_EQ(mode_of(dir.path() / "kept" / "a" / "b"), 0700u);
  EXPECT_TRUE(create_private_dirs(dir.path() / "kept" / "a").ok());
}

// What an older version left open to others is closed to them, the owner's
// own rights kept; what links point to, outside the folder, stays as it is.
TEST(DataFolderTest, MakePrivateTightensTheTreeButNotWhatLinksReach) {
  TempFolder dir;
  const UmaskScope umask(0);
  const fs::path root = dir.path() / "Korvane";
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(root / "indices" / "id");
  fs::create_directories(outside);
  write_file(root / "indexes.json", "{}");
  write_file(root / "indices" / "id" / "meta.json", "{}");
  write_file(root / "indices" / "id" / "read-only", "x");
  write_file(outside / "file", "x");
  const std::map<fs::path, mode_t> before = {
      {root, 0755},
      {root / "indexes.json", 0644},
      {root / "indices", 0775},
      {root / "indices" / "id", 0777},
      {root / "indices" / "id" / "meta.json", 0666},
      {root / "indices" / "id" / "read-only", 0444},
      {outside, 0755},
      {outside / "file", 0644},
  };
  for (const auto& [path, mode] : before) ::chmod(path.c_str(), mode);
  fs::create_symlink(outside / "file", root / "link-to-file");
  fs::create_symlink(outside, root / "indices" / "link-to-folder");

  make_private(root);

  const std::map<fs::path, mode_t> after = {
      {root, 0700},
      {root / "indexes.json", 0600},
      {root / "indices", 0700},
      {root / "indices" / "id", 0700},
      {root / "indices" / "id" / "meta.json", 0600},
      {root / "indices" / "id" / "read-only", 0400},
      {outside, 0755},
      {outside / "file", 0644},
  };
  for (const auto& [path, mode] : after) EXPECT_EQ(mode_of(path), mode) << path;
  make_private(dir.path() / "missing");
}

// A log folder left 0755 (by an older version, or made by hand) goes 0700
// with its log files; what else it holds (a folder of the user's, a link
// and what it points to) stays as it is.
TEST(DataFolderTest, AnExistingLogFolderGoesPrivateWithItsFiles) {
  TempFolder dir;
  const UmaskScope umask(0);
  const fs::path logs = dir.path() / "logs";
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(logs / "kept");
  write_file(logs / "nimbat.log.2025-03-04", "line\n");
  write_file(logs / "crash.log", "report\n");
  write_file(logs / "kept" / "notes.txt", "x");
  write_file(outside, "x");
  const std::map<fs::path, mode_t> before = {
      {logs, 0755},          {logs / "nimbat.log.2025-03-04", 0644}, {logs / "crash.log", 0664},
      {logs / "kept", 0755}, {logs / "kept" / "notes.txt", 0644},    {outside, 0644},
  };
  for (const auto& [path, mode] : before) ::chmod(path.c_str(), mode);
  fs::create_symlink(outside, logs / "link");

  make_log_folder_private(logs);

  const std::map<fs::path, mode_t> after = {
      {logs, 0700},          {logs / "nimbat.log.2025-03-04", 0600}, {logs / "crash.log", 0600},
      {logs / "kept", 0755}, {logs / "kept" / "notes.txt", 0644},    {outside, 0644},
  };
  for (const auto& [path, mode] : after) EXPECT_EQ(mode_of(path), mode) << path;
  make_log_folder_private(dir.path() / "missing");
}

// Each of the signals that ask the program to close sets the flag the event
// loop looks at, and ends nothing.
TEST(CloseSignalsTest, EachSignalAsksForAClose) {
  struct sigaction saved[3];
  const int signals[] = {SIGTERM, SIGINT, SIGHUP};
  for (int i = 0; i < 3; ++i) ::sigaction(signals[i], nullptr, &saved[i]);
  install_close_signals();
  for (const int signal_number : signals) {
    SCOPED_TRACE(signal_number);
    reset_close_signal_for_testing();
    EXPECT_FALSE(close_signal_received());
    ASSERT_EQ(::raise(signal_number), 0);
    EXPECT_TRUE(close_signal_received());
  }
  reset_close_signal_for_testing();
  for (int i = 0; i < 3; ++i) ::sigaction(signals[i], &saved[i], nullptr);
}

// A dialog run until a close signal: one that ends by itself is waited
// for; one still up when a signal arrives is ended and reaped, and after
// the signal none is started at all; a missing program is told apart.
TEST(CloseSignalsTest, ADialogEndsAtACloseSignal) {
  TempFolder dir;
  struct sigaction saved[3];
  const int signals[] = {SIGTERM, SIGINT, SIGHUP};
  for (int i = 0; i < 3; ++i) ::sigaction(signals[i], nullptr, &saved[i]);
  install_close_signals();
  reset_close_signal_for_testing();

  EXPECT_EQ(run_until_close_signal({"sh", "-c", "exit 3"}), ProgramEnd::kExited);
  EXPECT_EQ(run_until_close_signal({"nimbat-no-such-dialog-program"}), ProgramEnd::kNotStarted);

  for (const int signal_number : signals) {
    SCOPED_TRACE(signal_number);
    reset_close_signal_for_testing();
    // The dialog tells its process id once it is up, and would stay up for
    // ten minutes.
    const fs::path pid_file = dir.path() / ("dialog-" + std::to_string(signal_number));
    std::thread signaller([&] {
      EXPECT_TRUE(quillon::testing_util::wait_until([&] { return fs::exists(pid_file); }, std::chrono::minutes(2)));
      ::kill(::getpid(), signal_number);
    });
    const std::string script = "echo $$ > '" + pid_file.string() + ".part' && mv '" + pid_file.string() + ".part' '" +
                               pid_file.string() + "' && exec sleep 600";
    EXPECT_EQ(run_until_close_signal({"sh", "-c", script}), ProgramEnd::kCalledOff);
    signaller.join();
    const pid_t dialog = std::stoi(quillon::testing_util::read_file(pid_file));
    // Reaped: no such process any more.
    EXPECT_NE(::kill(dialog, 0), 0);
    EXPECT_EQ(errno, ESRCH);
    EXPECT_EQ(run_until_close_signal({"sh", "-c", "exit 0"}), ProgramEnd::kCalledOff);
  }
  reset_close_signal_for_testing();
  for (int i = 0; i < 3; ++i) ::sigaction(signals[i], &saved[i], nullptr);
}

}  // namespace
}  // namespace nimbat::main
