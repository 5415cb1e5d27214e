// Turning queued delete operations into deleted documents.
//
// apply_deletes runs on an indexing thread right after it wrote a segment:
// each queued operation deletes the matching documents added before it (the
// per-document stamps tell), and the result stays in memory in the
// segment's entry. advance_deletes brings an existing segment up to a target
// stamp (every matching document is older than an operation it has not
// seen): at a commit, at the start of a merge for its inputs and at its end
// for the result. When the deleted count grew it writes a new delete file,
// named with the target stamp:
//
//   offset  size  field (little-endian)
//   0       4     capacity: the segment's max_doc
//   4       8×n   n = ceil(capacity / 64) words; bit i of word w set means
//                 document 64w + i is alive; bits from capacity on are 0
//   then the common footer.
//
// Thread safety: works on one segment and a cursor and entry owned by the
// caller; any thread.
#pragma once

#include <optional>
#include <span>

#include "engine/common/bitset.h"
#include "engine/common/result.h"
#include "engine/index/index.h"
#include "engine/index/opstamp.h"
#include "engine/indexer/delete_queue.h"
#include "engine/indexer/segment_entry.h"

namespace quillon::index_writer {

// The alive set of a freshly written segment after the operations queued
// while its documents were added (each only for documents stamped below
// it); none when nothing was deleted. The cursor ends after the last
// operation applied; operations stamped above every document are left.
// REQUIRES: `doc_opstamps` holds one stamp per document, in doc-id order.
Result<std::optional<BitSet>> apply_deletes(const Segment& segment, DeleteCursor& cursor,
                                            std::span<const Opstamp> doc_opstamps);

// Applies to `entry` every operation after its cursor stamped at most
// `target`; writes a delete file and gives the entry a new meta when the
// deleted count grew. Errors: the reader's, OpenWriteError and IoError of the
// delete file.
Result<void> advance_deletes(const Index& index, SegmentEntry& entry, Opstamp target);

}  // namespace quillon::index_writer
