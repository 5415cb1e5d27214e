// IndexingContext: the in-memory postings of a segment being built.
//
// Every distinct term is one entry of one SharedArenaHashMap, keyed by its
// IndexingTerm bytes, whose value is the term's recorder; the recorders'
// byte lists live in the same map's arena. IndexingPosition is the running
// token count and next free position of one field (or one JSON path) within
// one document.
//
// Thread safety: belongs to the indexing thread of its segment.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/stacker/shared_arena_hashmap.h"

namespace quillon {

struct IndexingContext {
  explicit IndexingContext(size_t num_slots = SharedArenaHashMap::kDefaultNumSlots) : term_index(num_slots) {}

  MemoryArena& arena() { return term_index.arena(); }
  const MemoryArena& arena() const { return term_index.arena(); }
  size_t mem_usage() const { return term_index.mem_usage(); }

  SharedArenaHashMap term_index;
};

struct IndexingPosition {
  uint32_t num_tokens = 0;
  uint32_t end_position = 0;
};

}  // namespace quillon
