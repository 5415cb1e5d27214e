// MergeOperation: one merge in progress, and the inventory of those alive.
//
// An operation is registered from its creation until its last handle is
// dropped (when its merge job ends); while registered its segments are
// offered to no other merge.
//
// Thread safety: handles are shared between the updater thread and a merge
// thread; the inventory is guarded by its own mutex.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "engine/common/thread_annotations.h"
#include "engine/index/opstamp.h"
#include "engine/index/segment_id.h"

namespace quillon {

struct MergeOperationInner {
  // Deletes up to this stamp are applied to the inputs before they merge.
  Opstamp target_opstamp = 0;
  // Never empty.
  std::vector<SegmentId> segment_ids;
};

using MergeOperation = std::shared_ptr<const MergeOperationInner>;

class MergeOperationInventory {
 public:
  MergeOperationInventory() : inner_(std::make_shared<Inner>()) {}

  // A new registered operation.
  MergeOperation create(Opstamp target_opstamp, std::vector<SegmentId> segment_ids) const;
  // The ids of every living operation.
  std::set<SegmentId> segment_in_merge() const;
  // Number of living operations.
  size_t num_operations() const;

 private:
  struct Inner {
    mutable std::mutex mutex;
    std::vector<std::weak_ptr<const MergeOperationInner>> operations GUARDED_BY(mutex);
  };
  std::shared_ptr<Inner> inner_;
};

}  // namespace quillon
