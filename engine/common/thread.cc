/*
 * Starts named threads and turns an exception that escapes a body into a PanicReport. The new
 * thread names itself, runs the body under run_guarded, which hands a report to the hook, and
 * leaves the result in an Outcome shared with its JoinHandle; join() copies it from there. The
 * hook is one per process behind a mutex, while the name is one per thread.
 */
#include "engine/common/thread.h"

#include <sched.h>

#include <pthread.h>

#include <cstdio>
#include <mutex>
#include <system_error>

#include "engine/common/panic.h"

namespace quillon {

namespace {

std::mutex& hook_mutex() {
  static std::mutex m;
  return m;
}

// Read or replace the slot only with hook_mutex held. Being a function-local static, it is built
// on first use, so it also works during static initialization.
PanicHook& hook_slot() {
  static PanicHook hook;
  return hook;
}

thread_local std::string t_thread_name;

void default_hook(const PanicReport& report) {
  std::string where;
  if (report.location) {
    where = std::string(" at ") + report.location->file_name() + ":" + std::to_string(report.location->line());
  }
  std::fprintf(stderr, "thread '%s' panicked%s:\n%s\n", report.thread_name.c_str(), where.c_str(),
               report.message.c_str());
}

void deliver(const PanicReport& report) {
  // The hook is copied under the lock and called without it, so a hook may itself call
  // set_panic_hook without deadlock. Two threads may therefore be inside the same hook at once.
  PanicHook hook;
  {
    std::lock_guard<std::mutex> lock(hook_mutex());
    hook = hook_slot();
  }
  if (hook) {
    hook(report);
  } else {
    default_hook(report);
  }
}

}  // namespace

void set_panic_hook(PanicHook hook) {
  std::lock_guard<std::mutex> lock(hook_mutex());
  hook_slot() = std::move(hook);
}

std::optional<PanicReport> run_guarded(const std::function<void()>& body) {
  std::optional<PanicReport> report;
  try {
    body();
    return std::nullopt;
  } catch (const Panic& p) {
    report = PanicReport{current_thread_name(), p.message(), p.location(), p.frames()};
  } catch (const std::exception& e) {
    report = PanicReport{current_thread_name(), e.what(), std::nullopt, thrown_stack_frames(&e)};
  } catch (...) {
    // There is no object to look up here, so the latest throw on this thread stands in for it.
    report = PanicReport{current_thread_name(), "unknown exception", std::nullopt, latest_thrown_stack_frames()};
  }
  // A hook that itself fails must not take the process down from here.
  try {
    deliver(*report);
  } catch (...) {
  }
  return report;
}

const std::string& current_thread_name() {
  if (t_thread_name.empty()) t_thread_name = "<unnamed>";
  return t_thread_name;
}

void set_current_thread_name(std::string name) {
  // Linux allows 16 bytes with the terminating null and rejects a longer name outright, hence the
  // cut.
  const std::string os_name = name.substr(0, 15);
  pthread_setname_np(pthread_self(), os_name.c_str());
  t_thread_name = std::move(name);
}

JoinHandle& JoinHandle::operator=(JoinHandle&& other) noexcept {
  if (this != &other) {
    // Moving into a std::thread that is still joinable would call std::terminate, so the old
    // thread is let go first.
    if (thread_.joinable()) thread_.detach();
    name_ = std::move(other.name_);
    thread_ = std::move(other.thread_);
    outcome_ = std::move(other.outcome_);
    panic_ = std::move(other.panic_);
  }
  return *this;
}

JoinHandle::~JoinHandle() {
  if (thread_.joinable()) thread_.detach();
}

bool JoinHandle::join() {
  // A repeated join() gives the stored answer again; a default or detached handle has no panic and
  // gives true.
  if (!thread_.joinable()) return !panic_.has_value();
  thread_.join();
  // The thread has ended by now, so its Outcome can be read without a lock.
  if (outcome_) panic_ = outcome_->panic;
  return !panic_.has_value();
}

void JoinHandle::detach() {
  if (thread_.joinable()) thread_.detach();
}

Result<JoinHandle, IoError> spawn_thread(std::string name, std::function<void()> body) {
  JoinHandle handle;
  handle.name_ = name;
  // Shared ownership lets a detached thread still store its outcome after the handle is gone.
  handle.outcome_ = std::make_shared<JoinHandle::Outcome>();
  try {
    handle.thread_ = std::thread([name = std::move(name), body = std::move(body), outcome = handle.outcome_]() mutable {
      // Must come before run_guarded, or a report would carry "<unnamed>".
      set_current_thread_name(std::move(name));
      outcome->panic = run_guarded(body);
    });
  } catch (const std::system_error& e) {
    return IoError::from_os(e.code().value());
  }
  return handle;
}

size_t available_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Process id 0 means the calling thread.
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<size_t>(count);
  }
  return std::thread::hardware_concurrency();
}

}  // namespace quillon
