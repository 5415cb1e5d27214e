/*
 * Creates, finds and rehashes the entries of a linearly probed table whose slots point into the
 * caller's arena. The address-returning lookup and the pointer-returning one in the header both
 * lay entries out through write_entry, and entry_at decodes that layout again. Growth comes before
 * probing, so a bucket index is only good until the next resize.
 */
#include "engine/stacker/shared_arena_hashmap.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "engine/common/panic.h"

namespace quillon {

namespace {

// Clearing the lowest set bit leaves zero only for a power of two: 8 & 7 is 0, but 12 & 11 is 8.
bool is_power_of_two(size_t n) { return n != 0 && (n & (n - 1)) == 0; }

// Writes the length and key bytes of a new entry at `entry`, which has room
// for them and `value_size` value bytes; returns the entry's first byte.
uint8_t* write_entry(MemoryArena& arena, Addr entry, std::span<const uint8_t> key, size_t value_size) {
  const size_t key_len = key.size();
  // The length field has two bytes, so callers must already have cut the key to 65,535 bytes.
  uint8_t* bytes = arena.slice_mut(entry, 2 + key_len + value_size).data();
  bytes[0] = static_cast<uint8_t>(key_len);
  bytes[1] = static_cast<uint8_t>(key_len >> 8);
  // Keys are mostly short words: copied a word at a time (the last word
  // overlapping the one before) rather than by a call.
  if (key_len >= 8 && key_len <= 64) {
    // The strict bound leaves the last 1 to 8 bytes to the copy below: for 13 bytes, this copies
    // 0-7 and that one 5-12.
    for (size_t i = 0; i + 8 < key_len; i += 8) std::memcpy(bytes + 2 + i, key.data() + i, 8);
    std::memcpy(bytes + 2 + key_len - 8, key.data() + key_len - 8, 8);
  } else if (key_len != 0) {
    std::memcpy(bytes + 2, key.data(), key_len);
  }
  return bytes;
}

}  // namespace

ArenaHashTable::ArenaHashTable(size_t num_slots) {
  if (!is_power_of_two(num_slots)) {
    panic("hash table size must be a power of two, got " + std::to_string(num_slots));
  }
  slots_.assign(num_slots, Slot{});
  mask_ = num_slots - 1;
}

void ArenaHashTable::resize() {
  const size_t new_size = std::max(slots_.size() * 2, kMinResizeSlots);
  auto old = std::exchange(slots_, std::vector<Slot, HugePageAllocator<Slot>>(new_size));
  mask_ = new_size - 1;
  for (const Slot& slot : old) {
    if (slot.addr.is_null()) continue;
    // Keys in the old table are distinct, so reinsertion needs only a free slot and never reads
    // the arena.
    size_t bucket = (slot.hash + 1) & mask_;
    while (!slots_[bucket].addr.is_null()) bucket = (bucket + 1) & mask_;
    slots_[bucket] = slot;
  }
}

std::pair<Addr, bool> ArenaHashTable::find_or_create_entry(MemoryArena& arena, std::span<const uint8_t> key,
                                                           size_t value_size) {
  // Keeping a slot empty is what ends the probe loop for an absent key. The check precedes the
  // lookup, so even finding an existing key can grow the table.
  if (occupied_ * 2 >= slots_.size()) resize();
  key = key.first(std::min(key.size(), kMaxKeyLen));
  const uint32_t hash = murmurhash2(key, kHashSeed);
  const size_t key_len = key.size();
  for (size_t bucket = (hash + 1) & mask_;; bucket = (bucket + 1) & mask_) {
    Slot& slot = slots_[bucket];
    if (slot.addr.is_null()) {
      // One allocation keeps length, key and value within a single page, as slices require.
      const Addr entry = arena.allocate_space(2 + key_len + value_size);
      write_entry(arena, entry, key, value_size);
      slot = Slot{entry, hash};
      ++occupied_;
      return {entry.offset(static_cast<uint32_t>(2 + key_len)), false};
    }
    if (slot.hash != hash) continue;
    const Entry stored = entry_at(arena, slot.addr);
    if (std::equal(stored.key.begin(), stored.key.end(), key.begin(), key.end())) {
      return {stored.value_addr, true};
    }
  }
}

uint8_t* ArenaHashTable::create_entry(MemoryArena& arena, size_t bucket, std::span<const uint8_t> key, uint32_t hash,
                                      size_t value_size) {
  const Addr entry = arena.allocate_space(2 + key.size() + value_size);
  uint8_t* bytes = write_entry(arena, entry, key, value_size);
  slots_[bucket] = Slot{entry, hash};
  ++occupied_;
  return bytes + 2 + key.size();
}

ArenaHashTable::Entry ArenaHashTable::entry_at(const MemoryArena& arena, Addr entry) {
  const std::span<const uint8_t> len_bytes = arena.slice(entry, 2);
  // Stored bytes 3, 0 give length 3, putting the value 5 bytes after the entry's start.
  const uint32_t key_len = uint32_t{len_bytes[0]} | uint32_t{len_bytes[1]} << 8;
  return Entry{arena.slice(entry.offset(2), key_len), entry.offset(2 + key_len)};
}

}  // namespace quillon
