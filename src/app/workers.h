// The main window's worker threads, kept so that a close can wait for
// them: the process must not run its exit (the destructors of the logging,
// of the segmenter's dictionaries, of the PDF library's binding) while one
// of them still works.
//
// spawn starts a body on a named thread of its own through the thread
// helper (a panic ends only that thread and is reported); the set keeps the
// thread's handle. reap joins the threads that have ended and never waits
// for one that runs; wait_all waits until every thread has ended or a
// deadline has passed, and running names those that have not, for the log
// of a close they hold up. A thread counts as ended once its body has
// returned and let go of what it held (its channel ends are closed by then).
//
// Thread safety: a WorkerSet belongs to one thread (the UI thread); the
// workers only tell its shared count that they ended.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/common/panic.h"
#include "engine/common/thread.h"

namespace nimbat::app {

class WorkerSet {
 public:
  WorkerSet() : shared_(std::make_shared<Shared>()) {}
  // Joins the threads that have ended; the others go on unwaited for (the
  // owner decided so with wait_all).
  ~WorkerSet() { reap(); }
  WorkerSet(const WorkerSet&) = delete;
  WorkerSet& operator=(const WorkerSet&) = delete;

  // Starts `body` on a thread named `name`. A thread that cannot be created
  // ends the program.
  template <class Body>
  void spawn(std::string name, Body body) {
    auto held = std::make_shared<std::decay_t<Body>>(std::move(body));
    auto ended = std::make_shared<std::atomic<bool>>(false);
    {
      std::lock_guard<std::mutex> lock(shared_->mutex);
      ++shared_->running;
    }
    auto thread = quillon::spawn_thread(std::move(name), [held, ended, shared = shared_] {
      // Marks the end also when the body panics, after the body's own
      // captures are gone.
      const EndMark mark{ended, shared};
      std::decay_t<Body> local = std::move(*held);
      local();
    });
    if (!thread.ok()) quillon::panic("failed to spawn a worker thread: " + thread.error().to_string());
    workers_.push_back(Worker{std::move(thread).value(), std::move(ended)});
  }

  // Joins the threads that have ended.
  void reap();
  // Waits until every thread has ended or `deadline` has passed, and joins
  // those that ended; true when none runs any more.
  bool wait_all(std::chrono::steady_clock::time_point deadline);
  // Threads started and not yet joined.
  size_t size() const { return workers_.size(); }
  // The names of the threads that have not ended, in the order they were
  // started.
  std::vector<std::string> running() const;

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable ended;
    size_t running = 0;
  };
  struct EndMark {
    std::shared_ptr<std::atomic<bool>> ended;
    std::shared_ptr<Shared> shared;
    ~EndMark() {
      ended->store(true, std::memory_order_release);
      std::lock_guard<std::mutex> lock(shared->mutex);
      --shared->running;
      shared->ended.notify_all();
    }
  };
  struct Worker {
    quillon::JoinHandle handle;
    std::shared_ptr<std::atomic<bool>> ended;
  };

  std::shared_ptr<Shared> shared_;
  std::vector<Worker> workers_;
};

}  // namespace nimbat::app
