// IndexingBuffers: the in-memory inverted index of a segment being built.
//
// term_map holds one entry per distinct term, keyed by its IndexingTerm
// bytes, whose value is the term's recorder state; keys and states live in
// the map's own arena. The recorders' postings lists (byte lists that grow
// per occurrence) live apart in postings_arena, so the two kinds of memory
// are counted, and grow, separately. json_path_ids gives every JSON path
// seen in the segment a small id, which stands for the path inside the keys
// of JSON fields.
//
// FieldTokenState is the running token count and the next free position of
// one text field (or one JSON path) within one document.
//
// Thread safety: belongs to the indexing thread of its segment.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/postings/path_to_unordered_id.h"
#include "engine/stacker/memory_arena.h"
#include "engine/stacker/shared_arena_hashmap.h"

namespace quillon {

struct IndexingBuffers {
  explicit IndexingBuffers(size_t num_slots = SharedArenaHashMap::kDefaultNumSlots) : term_map(num_slots) {}

  // 8 bytes per table slot and 1 MiB per page of both arenas: allocated
  // capacity, not bytes in use.
  size_t mem_usage() const { return term_map.mem_usage() + postings_arena.mem_usage(); }

  SharedArenaHashMap term_map;
  MemoryArena postings_arena;
  PathToUnorderedId json_path_ids;
};

struct FieldTokenState {
  uint32_t num_tokens = 0;
  uint32_t end_position = 0;
};

}  // namespace quillon
