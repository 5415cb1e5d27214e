// The operations handed from the index writer to its indexing threads.
#pragma once

#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

#include "engine/common/channel.h"
#include "engine/document/compact_doc.h"
#include "engine/index/opstamp.h"

namespace quillon {

// Runs its callback once, when it is destroyed; moving hands the duty on.
// Carried by an operation so that the caller hears when its document is no
// longer held: indexed, or dropped unindexed when the writer goes away.
class DoneNotice {
 public:
  DoneNotice() = default;
  explicit DoneNotice(std::function<void()> callback) : callback_(std::move(callback)) {}
  DoneNotice(DoneNotice&& other) noexcept : callback_(std::exchange(other.callback_, nullptr)) {}
  DoneNotice& operator=(DoneNotice&& other) noexcept {
    if (this != &other) {
      fire();
      callback_ = std::exchange(other.callback_, nullptr);
    }
    return *this;
  }
  ~DoneNotice() { fire(); }

 private:
  void fire() {
    if (callback_) std::exchange(callback_, nullptr)();
  }
  std::function<void()> callback_;
};

// One document to add, with the stamp that orders it among every other
// operation on the index.
struct AddOperation {
  Opstamp opstamp = 0;
  CompactDoc document;
  DoneNotice done = {};
};

// What travels over the operation channel; the writer sends one operation
// per batch.
using AddBatch = std::vector<AddOperation>;

// Batches that may wait for the indexing threads before add_document blocks.
inline constexpr size_t kOperationQueueCapacity = 10'000;

using AddBatchSender = Sender<AddBatch>;
using AddBatchReceiver = Receiver<AddBatch>;

}  // namespace quillon
