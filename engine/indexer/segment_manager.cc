/*
 * Keeps segment entries in two maps behind one lock, which lookups take shared and changes take
 * exclusively. Entries and metas leave as copies, so callers work on them without the lock and
 * hand results back through commit or end_merge. A merge takes its inputs from start_merge and
 * reports through end_merge; nothing is reserved between the two, so end_merge looks the ids up
 * afresh and may find them in the other map or gone.
 */
#include "engine/indexer/segment_manager.h"

#include <mutex>
#include <string>

#include "engine/common/panic.h"

namespace quillon {

SegmentManager::SegmentManager(const std::vector<SegmentMeta>& metas, const DeleteCursor& cursor) {
  std::unique_lock lock(mutex_);
  for (const SegmentMeta& meta : metas) {
    committed_.insert_or_assign(meta.id(), SegmentEntry{meta, std::nullopt, cursor});
  }
}

// Reads `reg` without locking, so the caller must hold mutex_. An empty register fails even for an
// empty `ids`, while a non-empty one passes it.
bool SegmentManager::holds_all(const Register& reg, const std::vector<SegmentId>& ids) {
  if (reg.empty()) return false;
  for (const SegmentId& id : ids) {
    if (!reg.contains(id)) return false;
  }
  return true;
}

void SegmentManager::add_segment(SegmentEntry entry) {
  std::unique_lock lock(mutex_);
  // The id is copied out first because segment_id() refers into the entry that is moved from next.
  const SegmentId id = entry.segment_id();
  uncommitted_.insert_or_assign(id, std::move(entry));
}

std::vector<SegmentEntry> SegmentManager::segment_entries() const {
  std::shared_lock lock(mutex_);
  std::vector<SegmentEntry> entries;
  entries.reserve(uncommitted_.size() + committed_.size());
  for (const auto& [id, entry] : uncommitted_) entries.push_back(entry);
  for (const auto& [id, entry] : committed_) entries.push_back(entry);
  return entries;
}

void SegmentManager::commit(std::vector<SegmentEntry> entries) {
  std::unique_lock lock(mutex_);
  // Both registers are replaced under one lock, so no reader sees a half-done commit. A segment
  // missing from `entries` is forgotten, even one added after the caller collected them.
  committed_.clear();
  uncommitted_.clear();
  for (SegmentEntry& entry : entries) {
    const SegmentId id = entry.segment_id();
    committed_.insert_or_assign(id, std::move(entry));
  }
}

void SegmentManager::clear() {
  std::unique_lock lock(mutex_);
  uncommitted_.clear();
  committed_.clear();
}

void SegmentManager::remove_empty_segments() {
  std::unique_lock lock(mutex_);
  // A segment built with no documents at all goes too, since the test is on the live count.
  std::erase_if(committed_, [](const auto& item) { return item.second.meta.num_docs() == 0; });
}

std::vector<SegmentMeta> SegmentManager::committed_segment_metas() const {
  std::shared_lock lock(mutex_);
  std::vector<SegmentMeta> metas;
  for (const auto& [id, entry] : committed_) metas.push_back(entry.meta);
  return metas;
}

std::pair<std::vector<SegmentMeta>, std::vector<SegmentMeta>> SegmentManager::get_mergeable_segments(
    const std::set<SegmentId>& in_merge) const {
  std::shared_lock lock(mutex_);
  std::pair<std::vector<SegmentMeta>, std::vector<SegmentMeta>> lists;
  for (const auto& [id, entry] : committed_) {
    if (!in_merge.contains(id)) lists.first.push_back(entry.meta);
  }
  for (const auto& [id, entry] : uncommitted_) {
    if (!in_merge.contains(id)) lists.second.push_back(entry.meta);
  }
  return lists;
}

Result<std::vector<SegmentEntry>> SegmentManager::start_merge(const std::vector<SegmentId>& ids) const {
  std::shared_lock lock(mutex_);
  const Register* source = nullptr;
  if (holds_all(uncommitted_, ids)) {
    source = &uncommitted_;
  } else if (holds_all(committed_, ids)) {
    source = &committed_;
  } else {
    return QuillonError::invalid_argument(
        "Merge operation sent for segments that are not all uncommitted or committed.");
  }
  std::vector<SegmentEntry> entries;
  // One copy per id, in the order of `ids`.
  entries.reserve(ids.size());
  for (const SegmentId& id : ids) {
    const auto it = source->find(id);
    if (it == source->end()) {
      // The text is fixed, braces included.
      panic("Segment id not found {}. Should never happen because of the contains all if-block.");
    }
    entries.push_back(it->second);
  }
  return entries;
}

Result<SegmentsStatus> SegmentManager::end_merge(const std::vector<SegmentId>& ids,
                                                 std::optional<SegmentEntry> merged) {
  std::unique_lock lock(mutex_);
  Register* target = nullptr;
  SegmentsStatus status = SegmentsStatus::kUncommitted;
  if (holds_all(uncommitted_, ids)) {
    target = &uncommitted_;
  } else if (holds_all(committed_, ids)) {
    target = &committed_;
    status = SegmentsStatus::kCommitted;
  } else {
    // Returns before either register is touched; `merged` is discarded with the call.
    return QuillonError::invalid_argument(kMergedSegmentsNotFound);
  }
  // Inputs leave and the result enters under the same lock, so no reader sees both or neither.
  for (const SegmentId& id : ids) target->erase(id);
  if (merged) {
    const SegmentId id = merged->segment_id();
    target->insert_or_assign(id, std::move(*merged));
  }
  return status;
}

}  // namespace quillon
