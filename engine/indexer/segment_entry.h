// SegmentEntry: what the writer knows of one segment.
//
// Its meta; the deletes applied to it when it was built, held in memory
// until its first catch-up writes them to a delete file; and the position in
// the delete queue up to which deletes were applied to it. A copy shares the
// meta, copies the bit set and gets a cursor of its own at the same place.
//
// Thread safety: a plain value; copies are handed between threads.
#pragma once

#include <optional>

#include "engine/common/bitset.h"
#include "engine/index/segment_meta.h"
#include "engine/indexer/delete_queue.h"

namespace quillon {

struct SegmentEntry {
  SegmentMeta meta;
  std::optional<BitSet> alive_bitset;
  DeleteCursor delete_cursor;

  const SegmentId& segment_id() const { return meta.id(); }
};

}  // namespace quillon
