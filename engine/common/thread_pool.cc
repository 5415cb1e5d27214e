/*
 * Runs submitted jobs on a fixed set of named threads. submit() queues a job under the mutex and
 * wakes one worker, which takes the oldest job and runs it with the lock released. Destruction
 * sets the stop flag, wakes all workers and joins them, and they leave only when the queue is
 * empty.
 */
#include "engine/common/thread_pool.h"

#include <algorithm>

namespace quillon {

namespace {
thread_local const ThreadPool* t_current_pool = nullptr;
}  // namespace

Result<std::unique_ptr<ThreadPool>, IoError> ThreadPool::create_named(std::vector<std::string> names) {
  std::unique_ptr<ThreadPool> pool(new ThreadPool());
  for (std::string& name : names) {
    // Moving the unique_ptr out to the caller does not move the pool itself, so the workers'
    // pointer stays good until the destructor has joined them.
    ThreadPool* raw = pool.get();
    auto handle = spawn_thread(std::move(name), [raw] { raw->worker_loop(); });
    if (!handle.ok()) return std::move(handle).error();  // the destructor joins those started
    pool->workers_.push_back(std::move(handle).value());
  }
  return pool;
}

Result<std::unique_ptr<ThreadPool>, IoError> ThreadPool::create(size_t num_threads, std::string prefix) {
  std::vector<std::string> names;
  // A count of 0 still gives one worker; without any, submitted jobs would never run.
  for (size_t i = 0; i < std::max<size_t>(num_threads, 1); ++i) names.push_back(prefix + std::to_string(i));
  return create_named(std::move(names));
}

Result<std::unique_ptr<ThreadPool>, IoError> ThreadPool::create_single(std::string name) {
  return create_named({std::move(name)});
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (JoinHandle& w : workers_) w.join();
}

void ThreadPool::submit(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
}

bool ThreadPool::is_current_thread_worker() const { return t_current_pool == this; }

void ThreadPool::worker_loop() {
  t_current_pool = this;
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      // An empty queue after the wait means stopping_ is set; jobs still queued at that point are
      // run first.
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    run_guarded(job);  // a panicking job must not take the worker with it
  }
}

}  // namespace quillon
