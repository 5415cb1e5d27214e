// Helpers shared by the engine's tests. Header-only; include from tests only.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/common/panic.h"

extern char** environ;

namespace quillon::testing_util {

// The message of the Panic that `f` raises, or "<no panic>".
inline std::string panic_message(const std::function<void()>& f) {
  try {
    f();
  } catch (const Panic& p) {
    return p.message();
  }
  return "<no panic>";
}

inline std::span<const uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// A fresh folder under the system's temporary folder, removed with its
// content on destruction.
class TempFolder {
 public:
  TempFolder() {
    std::string name = (std::filesystem::temp_directory_path() / "quillon-test-XXXXXX").string();
    if (::mkdtemp(name.data()) == nullptr) panic("mkdtemp failed");
    path_ = name;
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets the environment variable `name` for the scope and puts back the old
// value (or its absence) after it. The time zone functions see a change of
// "TZ" at once.
class EnvScope {
 public:
  EnvScope(const char* name, const std::string& value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
    ::tzset();
  }
  EnvScope(const EnvScope&) = delete;
  EnvScope& operator=(const EnvScope&) = delete;
  ~EnvScope() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
    ::tzset();
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

inline void write_file(const std::filesystem::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Polls `condition` until it holds or `timeout` passes; returns its last value.
inline bool wait_until(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// What a child program did: its standard output, its exit code (-1 when it
// did not exit by itself), whether the signal found it running, the signal
// that ended it (0 when it exited) and how long it took to end once the
// signal was sent.
struct ChildRun {
  std::string out;
  int exit_code = -1;
  bool killed = false;
  int end_signal = 0;
  std::chrono::milliseconds ended_after_signal{0};
};

// Runs the program `args[0]` with `args`, its standard output captured. With
// `kill_after`, sends `signal_number` (SIGKILL unless given) once that time
// has passed unless it ended first, and waits for its end (a child that
// outlives any other signal by a minute is killed); otherwise waits for its
// end. With `kill_after` and a `ready` text, the time counts from when the
// output first holds that text (a child that ends first is not killed), so
// that a kill never comes before the child has made what the test reads
// afterwards.
inline ChildRun run_child(std::vector<std::string> args,
                          std::optional<std::chrono::milliseconds> kill_after = std::nullopt,
                          std::string_view ready = {}, int signal_number = SIGKILL) {
  ChildRun run;
  std::mutex out_mutex;
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (spawned != 0) {
    ::close(pipe_fds[0]);
    return run;
  }
  // Read while it runs, so that a full pipe never holds it up.
  std::thread reader([&run, &out_mutex, fd = pipe_fds[0]] {
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
      std::lock_guard<std::mutex> lock(out_mutex);
      run.out.append(buffer, static_cast<size_t>(n));
    }
  });
  int status = 0;
  bool ended = false;
  const auto still_running = [&] {
    if (!ended) ended = ::waitpid(pid, &status, WNOHANG) != 0;
    return !ended;
  };
  if (kill_after) {
    const auto is_ready = [&] {
      std::lock_guard<std::mutex> lock(out_mutex);
      return run.out.find(ready) != std::string::npos;
    };
    while (!is_ready() && still_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto deadline = std::chrono::steady_clock::now() + *kill_after;
    while (std::chrono::steady_clock::now() < deadline && still_running()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (still_running()) {
      ::kill(pid, signal_number);
      const auto sent = std::chrono::steady_clock::now();
      run.killed = true;
      const auto give_up = sent + std::chrono::minutes(1);
      while (signal_number != SIGKILL && still_running() && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      if (still_running()) {
        if (signal_number != SIGKILL) ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        ended = true;
      }
      run.ended_after_signal =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
    }
  } else {
    ::waitpid(pid, &status, 0);
  }
  reader.join();
  ::close(pipe_fds[0]);
  if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) run.end_signal = WTERMSIG(status);
  return run;
}

// Runs `body` in a child process that has given up the superuser's rights
// (as user and group 65534), since file permissions do not stop the
// superuser; returns the text `body` returns, or nothing when the child
// cannot drop its rights. A child that fails otherwise stops the thread.
// Call it before the test starts threads of its own.
inline std::optional<std::string> run_unprivileged(const std::function<std::string()>& body) {
  int report[2];
  if (::pipe(report) != 0) panic("run_unprivileged: no pipe");
  const pid_t child = ::fork();
  if (child < 0) panic("run_unprivileged: no child process");
  if (child == 0) {
    ::close(report[0]);
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) _exit(2);
    const std::string text = body();
    const ssize_t written = ::write(report[1], text.data(), text.size());
    _exit(written == static_cast<ssize_t>(text.size()) ? 0 : 3);
  }
  ::close(report[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  ::close(report[0]);
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) panic("run_unprivileged: the child failed");
  if (WEXITSTATUS(status) == 2) return std::nullopt;
  if (WEXITSTATUS(status) != 0) panic("run_unprivileged: the child could not report");
  return text;
}

}  // namespace quillon::testing_util
