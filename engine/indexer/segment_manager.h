// SegmentManager: the registry of every segment an index writer knows.
//
// Two registers: `uncommitted` (built since the last commit) and
// `committed` (in meta.json, or about to be at the next write of it). A
// segment id is in at most one of them. Each operation takes the registry's
// lock itself, works on the registers only and releases it; no other lock is
// ever taken while it is held.
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <shared_mutex>
#include <vector>

#include "engine/common/error.h"
#include "engine/common/result.h"
#include "engine/common/thread_annotations.h"
#include "engine/index/segment_id.h"
#include "engine/indexer/segment_entry.h"

namespace quillon {

enum class SegmentsStatus { kUncommitted, kCommitted };

// The end of a merge whose inputs left the registry meanwhile (a committed
// segment whose every document was deleted, say): the merge is dropped.
inline constexpr const char* kMergedSegmentsNotFound =
    "The segments that were merged could not be found in the SegmentManager. This is not necessarily a bug, and "
    "can happen after a rollback for instance.";

class SegmentManager {
 public:
  // Every meta committed, each with a copy of `cursor` and no bit set.
  SegmentManager(const std::vector<SegmentMeta>& metas, const DeleteCursor& cursor);
  SegmentManager(const SegmentManager&) = delete;
  SegmentManager& operator=(const SegmentManager&) = delete;

  // Into `uncommitted`, replacing an entry of the same id.
  void add_segment(SegmentEntry entry);
  // Copies of every entry, uncommitted ones first.
  std::vector<SegmentEntry> segment_entries() const;
  // `committed` becomes exactly `entries`; `uncommitted` is emptied.
  void commit(std::vector<SegmentEntry> entries);
  // Forgets every segment (the writer is gone; meta.json keeps what was
  // committed).
  void clear();
  // Removes from `committed` the segments whose every document is deleted.
  void remove_empty_segments();
  // The metas of `committed`.
  std::vector<SegmentMeta> committed_segment_metas() const;
  // The metas not in `in_merge`: committed ones, then uncommitted ones.
  std::pair<std::vector<SegmentMeta>, std::vector<SegmentMeta>> get_mergeable_segments(
      const std::set<SegmentId>& in_merge) const;
  // Copies of the entries of `ids`, all from one register (uncommitted
  // looked at first). InvalidArgument "Merge operation sent for segments that
  // are not all uncommitted or committed." otherwise.
  Result<std::vector<SegmentEntry>> start_merge(const std::vector<SegmentId>& ids) const;
  // Removes `ids` from the register holding all of them and inserts
  // `merged` there; the register's status. InvalidArgument "The segments
  // that were merged could not be found in the SegmentManager. ..." when no
  // register holds them all (nothing changes then).
  Result<SegmentsStatus> end_merge(const std::vector<SegmentId>& ids, std::optional<SegmentEntry> merged);

 private:
  using Register = std::map<SegmentId, SegmentEntry>;

  static bool holds_all(const Register& reg, const std::vector<SegmentId>& ids);

  mutable std::shared_mutex mutex_;
  Register uncommitted_ GUARDED_BY(mutex_);
  Register committed_ GUARDED_BY(mutex_);
};

}  // namespace quillon
