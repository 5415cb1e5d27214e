// ThreadPool: a fixed set of named worker threads taking jobs from one queue.
//
// Worker n is named `prefix + n`. Jobs run in submission order as workers
// free up; a job that panics is reported by the job's own wrapper (see
// Executor), never by ending the worker. The pool's destructor lets queued
// jobs finish, then joins the workers.
//
// Thread safety: submit() and is_current_thread_worker() may be called from
// any thread, including the pool's own workers.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "engine/common/io_error.h"
#include "engine/common/result.h"
#include "engine/common/thread.h"

namespace quillon {

class ThreadPool {
 public:
  // Starts `num_threads` workers (at least one).
  static Result<std::unique_ptr<ThreadPool>, IoError> create(size_t num_threads, std::string prefix);
  // One worker named exactly `name`.
  static Result<std::unique_ptr<ThreadPool>, IoError> create_single(std::string name);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  void submit(std::function<void()> job);
  size_t num_threads() const { return workers_.size(); }
  // True when called from one of this pool's workers.
  bool is_current_thread_worker() const;

 private:
  ThreadPool() = default;
  static Result<std::unique_ptr<ThreadPool>, IoError> create_named(std::vector<std::string> names);
  void worker_loop();

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<JoinHandle> workers_;
};

}  // namespace quillon
