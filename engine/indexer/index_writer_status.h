// IndexWriterStatus: whether the indexing threads of one channel generation
// are still healthy, and the receiving ends new threads of that generation
// read from (one channel shared by every thread, or one per thread when the
// writer deals its documents to the threads in turn).
//
// An indexing thread holds a WorkerStatusGuard. A thread that ends normally
// defuses it; one that fails or crashes does not, and the guard's
// destruction kills the status: from then on the writer refuses documents
// and no thread of that generation can be started.
//
// Thread safety: shared by the writer's thread and its indexing threads;
// every operation may be called from any thread.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "engine/common/thread_annotations.h"
#include "engine/indexer/operation.h"

namespace quillon {

class IndexWriterStatus {
 public:
  explicit IndexWriterStatus(AddBatchReceiver receiver)
      : IndexWriterStatus(std::vector<AddBatchReceiver>{std::move(receiver)}) {}
  explicit IndexWriterStatus(std::vector<AddBatchReceiver> receivers)
      : inner_(std::make_shared<Inner>(std::move(receivers))) {}

  bool is_alive() const { return inner_->alive.load(std::memory_order_acquire); }
  // A copy of the receiving end of channel `channel`; none once the status
  // was killed. REQUIRES: channel below the number of channels.
  std::optional<AddBatchReceiver> operation_receiver(size_t channel = 0) const;
  // Marks the generation dead and drops its receiving ends.
  void kill() const;

  class WorkerStatusGuard create_guard() const;

 private:
  struct Inner {
    explicit Inner(std::vector<AddBatchReceiver> r) : receivers(std::move(r)) {}
    std::atomic<bool> alive{true};
    mutable std::shared_mutex mutex;
    // Emptied when killed.
    std::vector<AddBatchReceiver> receivers GUARDED_BY(mutex);
  };
  std::shared_ptr<Inner> inner_;
};

class WorkerStatusGuard {
 public:
  explicit WorkerStatusGuard(IndexWriterStatus status) : status_(std::move(status)) {}
  // The moved-from guard holds nothing and kills nothing.
  WorkerStatusGuard(WorkerStatusGuard&& other) noexcept : status_(std::exchange(other.status_, std::nullopt)) {}
  WorkerStatusGuard& operator=(WorkerStatusGuard&&) = delete;
  // Kills the status unless defused.
  ~WorkerStatusGuard();

  // The thread ended normally: the status stays as it is.
  void defuse() { status_.reset(); }

 private:
  std::optional<IndexWriterStatus> status_;
};

}  // namespace quillon
