/*
 * Looks up and drops receiving ends under one mutex, shared for lookups and exclusive for the
 * kill, which an undefused guard triggers.
 */
#include "engine/indexer/index_writer_status.h"

#include <mutex>

namespace quillon {

std::optional<AddBatchReceiver> IndexWriterStatus::operation_receiver(size_t channel) const {
  std::shared_lock lock(inner_->mutex);
  // After a kill the vector is empty, so any channel ends here.
  if (channel >= inner_->receivers.size()) return std::nullopt;
  return inner_->receivers[channel];
}

void IndexWriterStatus::kill() const {
  inner_->alive.store(false, std::memory_order_release);
  std::unique_lock lock(inner_->mutex);
  inner_->receivers.clear();
}

WorkerStatusGuard IndexWriterStatus::create_guard() const { return WorkerStatusGuard(*this); }

WorkerStatusGuard::~WorkerStatusGuard() {
  if (status_) status_->kill();
}

}  // namespace quillon
