/*
 * Tracks merge operations through weak handles in a mutex-guarded list. The callers of create own
 * the operation; once the last handle is gone its entry expires, the readers pass over it, and the
 * next create erases it.
 */
#include "engine/indexer/merge_operation.h"

#include <algorithm>

namespace quillon {

MergeOperation MergeOperationInventory::create(Opstamp target_opstamp, std::vector<SegmentId> segment_ids) const {
  auto operation = std::make_shared<const MergeOperationInner>(MergeOperationInner{target_opstamp, std::move(segment_ids)});
  std::lock_guard lock(inner_->mutex);
  auto& operations = inner_->operations;
  std::erase_if(operations, [](const auto& weak) { return weak.expired(); });
  operations.push_back(operation);
  return operation;
}

std::set<SegmentId> MergeOperationInventory::segment_in_merge() const {
  std::set<SegmentId> ids;
  std::lock_guard lock(inner_->mutex);
  for (const auto& weak : inner_->operations) {
    // Locking holds the operation while its ids are copied, even if a merge thread drops its
    // handle meanwhile.
    if (const auto operation = weak.lock()) ids.insert(operation->segment_ids.begin(), operation->segment_ids.end());
  }
  return ids;
}

size_t MergeOperationInventory::num_operations() const {
  std::lock_guard lock(inner_->mutex);
  return static_cast<size_t>(
      std::count_if(inner_->operations.begin(), inner_->operations.end(), [](const auto& w) { return !w.expired(); }));
}

}  // namespace quillon
