// The operations handed from the index writer to its indexing threads.
#pragma once

#include "engine/document/compact_doc.h"
#include "engine/index/opstamp.h"

namespace quillon {

// One document to add, with the stamp that orders it among every other
// operation on the index.
struct AddOperation {
  Opstamp opstamp = 0;
  CompactDoc document;
};

}  // namespace quillon
