/*
 * Joins the worker threads whose flag says they have ended, names the others, and waits on the
 * shared count up to a deadline.
 */
#include "src/app/workers.h"

#include <algorithm>

namespace nimbat::app {

void WorkerSet::reap() {
  std::erase_if(workers_, [](Worker& worker) {
    if (!worker.ended->load(std::memory_order_acquire)) return false;
    worker.handle.join();
    return true;
  });
}

std::vector<std::string> WorkerSet::running() const {
  std::vector<std::string> names;
  for (const Worker& worker : workers_) {
    if (!worker.ended->load(std::memory_order_acquire)) names.push_back(worker.handle.name());
  }
  return names;
}

bool WorkerSet::wait_all(std::chrono::steady_clock::time_point deadline) {
  bool all_ended;
  {
    std::unique_lock<std::mutex> lock(shared_->mutex);
    all_ended = shared_->ended.wait_until(lock, deadline, [&] { return shared_->running == 0; });
  }
  // Called with the lock released: a thread that is being joined may still need the mutex to lower
  // the count.
  reap();
  return all_ended;
}

}  // namespace nimbat::app
