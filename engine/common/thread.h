// Threads of the project.
//
// Every thread is started through `spawn_thread`, which names it and runs its
// body under `run_guarded`: a `Panic` (or any other exception) escaping the
// body is reported to the process-wide panic hook and ends only that thread.
// Its owner notices through a failed `join()` or a channel whose other end
// has gone.
//
// Thread names: the full name is kept for reports (`current_thread_name`);
// the OS name is cut to 15 bytes.
//
// Thread safety: every function here may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <thread>
#include <type_traits>

#include "engine/common/io_error.h"
#include "engine/common/result.h"
#include "engine/common/stack_frames.h"

namespace quillon {

struct PanicReport {
  std::string thread_name;
  std::string message;
  // Where the panic was raised; absent for foreign exceptions.
  std::optional<std::source_location> location;
  // The stack where the panic or exception was raised (see stack_frames.h);
  // empty when it is not known.
  StackFrames frames = {};
};

using PanicHook = std::function<void(const PanicReport&)>;

// Replaces the process-wide panic hook; an empty hook restores the default,
// which writes "thread '<name>' panicked at <file>:<line>:\n<message>" to stderr.
void set_panic_hook(PanicHook hook);

// Runs `body`; returns the report of a panic that escaped it (already passed
// to the panic hook), or nothing when it returned normally.
std::optional<PanicReport> run_guarded(const std::function<void()>& body);

const std::string& current_thread_name();
// Names the calling thread (full name kept, OS name cut to 15 bytes).
void set_current_thread_name(std::string name);

class JoinHandle {
 public:
  JoinHandle() = default;
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&& other) noexcept;
  // A handle that is neither joined nor detached detaches its thread.
  ~JoinHandle();

  // Waits for the thread to end. False when it ended by a panic.
  bool join();
  void detach();
  bool joinable() const { return thread_.joinable(); }
  const std::string& name() const { return name_; }
  // The panic that ended the thread, available after join().
  const std::optional<PanicReport>& panic() const { return panic_; }

 private:
  friend Result<JoinHandle, IoError> spawn_thread(std::string name, std::function<void()> body);
  struct Outcome {
    std::optional<PanicReport> panic;
  };
  std::string name_;
  std::thread thread_;
  std::shared_ptr<Outcome> outcome_;
  std::optional<PanicReport> panic_;
};

// The processors the calling thread may run on (its CPU affinity), else the
// machine's count; 0 when neither can be told.
size_t available_processors();

// Starts a named thread running `body`. Fails only when the OS cannot create
// the thread.
Result<JoinHandle, IoError> spawn_thread(std::string name, std::function<void()> body);

// The same for move-only bodies (a body owning a Sender or a promise).
template <class F>
  requires(!std::is_copy_constructible_v<std::decay_t<F>>)
Result<JoinHandle, IoError> spawn_thread(std::string name, F&& body) {
  auto shared = std::make_shared<std::decay_t<F>>(std::forward<F>(body));
  return spawn_thread(std::move(name), std::function<void()>([shared] { (*shared)(); }));
}

}  // namespace quillon
