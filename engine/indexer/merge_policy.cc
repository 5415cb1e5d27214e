/*
 * Picks merges by grouping segments of similar size. Segments with too many live documents are
 * dropped, the rest are sorted and cut into levels in one pass, and a level is proposed when it is
 * crowded enough or holds a heavily deleted segment.
 */
#include "engine/indexer/merge_policy.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>

namespace quillon {

std::string LogMergePolicy::fmt() const {
  std::ostringstream out;
  out << "LogMergePolicy { min_num_segments: " << min_num_segments
      << ", max_docs_before_merge: " << max_docs_before_merge << ", min_layer_size: " << min_layer_size
      << ", level_log_size: " << level_log_size << ", del_docs_ratio_before_merge: " << del_docs_ratio_before_merge
      << " }";
  return out.str();
}

std::vector<MergeCandidate> LogMergePolicy::compute_merge_candidates(const std::vector<SegmentMeta>& segments) const {
  std::vector<const SegmentMeta*> kept;
  for (const SegmentMeta& meta : segments) {
    if (uint64_t{meta.num_docs()} <= max_docs_before_merge) kept.push_back(&meta);
  }
  if (kept.empty()) return {};
  // Sorted by max_doc, not by live documents; ties keep their input order.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const SegmentMeta* a, const SegmentMeta* b) { return a->max_doc() > b->max_doc(); });

  std::vector<std::vector<const SegmentMeta*>> levels;
  double level_start = std::numeric_limits<double>::max();
  for (const SegmentMeta* meta : kept) {
    // With a minimum of 10'000, segments of 10 and 9'000 live documents count as equal and share a
    // level.
    const uint32_t size = std::max(meta->num_docs(), min_layer_size);
    const double log_size = std::log2(static_cast<double>(size));
    // Measured from the first segment of the level, not the previous one. With 0.75 and a first
    // segment of 100'000, one of 60'000 stays and one of 59'000 opens a new level.
    if (levels.empty() || log_size < level_start - level_log_size) {
      levels.emplace_back();
      level_start = log_size;
    }
    levels.back().push_back(meta);
  }

  auto deleted_ratio = [](const SegmentMeta& meta) {
    // An empty segment would otherwise divide zero by zero.
    if (meta.max_doc() == 0) return 0.0f;
    return static_cast<float>(meta.num_deleted_docs()) / static_cast<float>(meta.max_doc());
  };
  std::vector<MergeCandidate> candidates;
  for (const auto& level : levels) {
    const bool many = level.size() >= min_num_segments;
    const bool deleted = std::any_of(level.begin(), level.end(), [&](const SegmentMeta* meta) {
      return deleted_ratio(*meta) > del_docs_ratio_before_merge;
    });
    // Deletions alone can propose a single segment: 40 deleted of 100 passes a limit of 0.3. The
    // comparison is strict, so a limit of 1.0 turns this route off.
    if (!many && !deleted) continue;
    MergeCandidate candidate;
    for (const SegmentMeta* meta : level) candidate.push_back(meta->id());
    candidates.push_back(std::move(candidate));
  }
  return candidates;
}

}  // namespace quillon
