#include "engine/indexer/index_writer_status.h"

#include <mutex>

namespace quillon {

std::optional<AddBatchReceiver> IndexWriterStatus::operation_receiver() const {
  std::shared_lock lock(inner_->mutex);
  return inner_->receiver;
}

void IndexWriterStatus::kill() const {
  inner_->alive.store(false, std::memory_order_release);
  std::unique_lock lock(inner_->mutex);
  inner_->receiver.reset();
}

WorkerStatusGuard IndexWriterStatus::create_guard() const { return WorkerStatusGuard(*this); }

WorkerStatusGuard::~WorkerStatusGuard() {
  if (status_) status_->kill();
}

}  // namespace quillon
