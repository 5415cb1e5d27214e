// The operations handed from the index writer to its indexing threads.
#pragma once

#include <cstddef>
#include <vector>

#include "engine/common/channel.h"
#include "engine/document/compact_doc.h"
#include "engine/index/opstamp.h"

namespace quillon {

// One document to add, with the stamp that orders it among every other
// operation on the index.
struct AddOperation {
  Opstamp opstamp = 0;
  CompactDoc document;
};

// What travels over the operation channel; the writer sends one operation
// per batch.
using AddBatch = std::vector<AddOperation>;

// Batches that may wait for the indexing threads before add_document blocks.
inline constexpr size_t kOperationQueueCapacity = 10'000;

using AddBatchSender = Sender<AddBatch>;
using AddBatchReceiver = Receiver<AddBatch>;

}  // namespace quillon
