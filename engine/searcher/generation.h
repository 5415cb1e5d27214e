// SearcherGeneration: the identity of a Searcher (a generation id and its
// segments with their delete stamps), and GenerationInventory: the live
// generations of one index reader, which warmers are told about.
//
// Component `searcher` (see searcher.h).
//
// Thread safety: generations are immutable; the inventory is guarded by its
// own mutex and may be used from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/index/opstamp.h"
#include "engine/index/segment_id.h"

namespace quillon {

struct SearcherGeneration {
  // Segment id -> delete stamp, ordered by the id's bytes.
  std::map<SegmentId, std::optional<Opstamp>> segments;
  uint64_t generation_id = 0;
};

class GenerationInventory {
 public:
  // Registers `generation`; it is listed while any holder of the returned
  // pointer lives.
  std::shared_ptr<const SearcherGeneration> track(SearcherGeneration generation);
  // The live generations, in registration order.
  std::vector<std::shared_ptr<const SearcherGeneration>> list() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable added_;
  mutable std::vector<std::weak_ptr<const SearcherGeneration>> items_;
};

}  // namespace quillon
