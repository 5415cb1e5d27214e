#include "engine/core/executor.h"

#include <condition_variable>
#include <mutex>

#include "engine/common/thread_pool.h"

namespace quillon {

Executor Executor::single_thread() { return Executor(nullptr); }

Result<Executor> Executor::multi_thread(size_t num_threads, std::string prefix) {
  auto pool = ThreadPool::create(num_threads, std::move(prefix));
  if (!pool.ok()) return QuillonError::system_error(pool.error().to_string());
  return Executor(std::shared_ptr<ThreadPool>(std::move(pool).value()));
}

void Executor::run_scope(size_t n, const std::function<void(size_t)>& job) const {
  std::vector<std::exception_ptr> panics(n);

  if (pool_->is_current_thread_worker()) {
    for (size_t i = 0; i < n; ++i) {
      try {
        job(i);
      } catch (...) {
        panics[i] = std::current_exception();
      }
    }
  } else {
    // Shared with the jobs rather than kept in this frame: the last job still
    // touches it after the wait below may already have returned.
    struct Pending {
      std::mutex mutex;
      std::condition_variable done;
      size_t count = 0;
    };
    auto pending = std::make_shared<Pending>();
    auto wait_all = [&pending] {
      std::unique_lock<std::mutex> lock(pending->mutex);
      pending->done.wait(lock, [&] { return pending->count == 0; });
    };
    for (size_t i = 0; i < n; ++i) {
      {
        std::lock_guard<std::mutex> lock(pending->mutex);
        ++pending->count;
      }
      try {
        pool_->submit([pending, &job, &panics, i] {
          try {
            job(i);
          } catch (...) {
            panics[i] = std::current_exception();
          }
          // Past this point the job no longer uses the caller's frame.
          std::lock_guard<std::mutex> lock(pending->mutex);
          if (--pending->count == 0) pending->done.notify_all();
        });
      } catch (...) {
        // The jobs already queued reference this frame: let them finish.
        {
          std::lock_guard<std::mutex> lock(pending->mutex);
          --pending->count;
        }
        wait_all();
        throw;
      }
    }
    wait_all();
  }

  for (std::exception_ptr& panic : panics) {
    if (panic) std::rethrow_exception(panic);
  }
}

}  // namespace quillon
