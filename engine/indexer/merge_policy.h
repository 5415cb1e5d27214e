// Merge policies: which segments of an index to merge into one.
//
// LogMergePolicy sorts the segments by document count (largest first), cuts
// the sorted list into levels whose live-document counts lie within
// `level_log_size` of the level's first segment on a log2 scale (counts
// below `min_layer_size` count as that), and proposes every level of at
// least `min_num_segments` segments, or one holding a segment whose share of
// deleted documents is above `del_docs_ratio_before_merge`. Segments with
// more than `max_docs_before_merge` live documents are left alone.
//
// Thread safety: policies are immutable; any thread may call them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/index/segment_id.h"
#include "engine/index/segment_meta.h"

namespace quillon {

// The segments of one proposed merge.
using MergeCandidate = std::vector<SegmentId>;

class MergePolicy {
 public:
  virtual ~MergePolicy() = default;
  // A description for diagnostics.
  virtual std::string fmt() const = 0;
  // Proposed merges among `segments`, each a non-empty list of their ids.
  virtual std::vector<MergeCandidate> compute_merge_candidates(const std::vector<SegmentMeta>& segments) const = 0;
};

class LogMergePolicy final : public MergePolicy {
 public:
  uint64_t min_num_segments = 8;
  uint64_t max_docs_before_merge = 10'000'000;
  uint32_t min_layer_size = 10'000;
  double level_log_size = 0.75;
  float del_docs_ratio_before_merge = 1.0f;

  // LogMergePolicy { min_num_segments: 8, max_docs_before_merge: 10000000,
  // min_layer_size: 10000, level_log_size: 0.75, del_docs_ratio_before_merge: 1.0 }
  std::string fmt() const override;
  std::vector<MergeCandidate> compute_merge_candidates(const std::vector<SegmentMeta>& segments) const override;
};

}  // namespace quillon
