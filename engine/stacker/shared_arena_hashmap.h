// SharedArenaHashMap: byte-string keys to fixed-size values, both in an arena.
//
// The term dictionary of a segment being built: one entry per distinct term,
// one lookup per token. An entry is written once into the map's own arena as
// [u16 key length LE][key bytes][value bytes], unaligned, and never moves or
// goes away; the table holds only (entry Addr, key hash) slots, so growing it
// copies 8 bytes per entry. The table is kept at most half full and probed
// linearly; the stored hash is compared before the key bytes, so most
// mismatches cost one integer comparison.
//
// Keys longer than 65,535 bytes are cut to their first 65,535 bytes for
// hashing, comparing and storing: such keys are the same key.
//
// Values are trivially copyable types chosen by the caller, the same type for
// every call on one map. Byte lists kept inside values are allocated in the
// map's arena (`arena()`), which lives and dies with the map.
//
// Thread safety: none; a map belongs to one indexing thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/stacker/memory_arena.h"

namespace quillon {

// The 32-bit MurmurHash2 of `key`, little-endian words, seeded with `seed`.
uint32_t murmurhash2(std::span<const uint8_t> key, uint32_t seed);

class SharedArenaHashMap {
 public:
  static constexpr size_t kMaxKeyLen = 65535;
  static constexpr uint32_t kHashSeed = 0xC13F64AFu;
  static constexpr size_t kDefaultNumSlots = 4;
  static constexpr size_t kMinResizeSlots = 8;

  // One key and the Addr of its value in `arena()`.
  struct Entry {
    std::span<const uint8_t> key;
    Addr value_addr;
  };

  // Occupied slots in table order (not key order).
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Entry;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = Entry;

    Iterator() = default;
    Entry operator*() const { return map_->entry_at(map_->slots_[index_].addr); }
    Iterator& operator++() {
      ++index_;
      skip_empty();
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++*this;
      return before;
    }
    friend bool operator==(const Iterator& a, const Iterator& b) { return a.index_ == b.index_; }

   private:
    friend class SharedArenaHashMap;
    Iterator(const SharedArenaHashMap* map, size_t index) : map_(map), index_(index) { skip_empty(); }
    void skip_empty() {
      while (index_ < map_->slots_.size() && map_->slots_[index_].addr.is_null()) ++index_;
    }

    const SharedArenaHashMap* map_ = nullptr;
    size_t index_ = 0;
  };

  // A table of 4 empty slots and an arena of one page.
  SharedArenaHashMap() : SharedArenaHashMap(kDefaultNumSlots) {}
  // A table of `num_slots` empty slots; panics unless it is a power of two.
  explicit SharedArenaHashMap(size_t num_slots);
  SharedArenaHashMap(SharedArenaHashMap&&) noexcept = default;
  SharedArenaHashMap& operator=(SharedArenaHashMap&&) noexcept = default;
  SharedArenaHashMap(const SharedArenaHashMap&) = delete;
  SharedArenaHashMap& operator=(const SharedArenaHashMap&) = delete;

  // The number of keys.
  size_t len() const { return occupied_; }
  bool is_empty() const { return occupied_ == 0; }
  size_t num_slots() const { return slots_.size(); }
  // The table plus the arena's pages.
  size_t mem_usage() const { return slots_.size() * sizeof(Slot) + arena_.mem_usage(); }

  MemoryArena& arena() { return arena_; }
  const MemoryArena& arena() const { return arena_; }

  // Finds the entry of `key` or creates it, and stores update(current) as its
  // value: `update` receives the stored value, or nothing for a new key, and
  // returns the value to keep. `update` may allocate in `arena()`.
  template <class V, class F>
  void mutate_or_create(std::span<const uint8_t> key, F&& update) {
    static_assert(std::is_trivially_copyable_v<V>);
    static_assert(std::is_invocable_r_v<V, F&, std::optional<V>>);
    const auto [value_addr, existed] = find_or_create_entry(key, sizeof(V));
    std::optional<V> current;
    if (existed) current = arena_.read<V>(value_addr);
    // `update` may allocate in the arena; entries never move, so value_addr
    // stays valid across the call.
    const V next = update(std::move(current));
    arena_.write_at(value_addr, next);
  }

  // Doubles the table (at least 8 slots) and reinserts every entry by its
  // stored hash; entries in the arena stay where they are.
  void resize();

  Iterator begin() const { return Iterator(this, 0); }
  Iterator end() const { return Iterator(this, slots_.size()); }

 private:
  struct Slot {
    Addr addr;
    uint32_t hash = 0;
  };

  // The Addr of the key's value and whether the key was already present. A
  // new entry gets its length and key bytes; its value bytes are left zero.
  std::pair<Addr, bool> find_or_create_entry(std::span<const uint8_t> key, size_t value_size);
  Entry entry_at(Addr entry) const;

  std::vector<Slot> slots_;
  size_t mask_ = 0;
  size_t occupied_ = 0;
  MemoryArena arena_;
};

}  // namespace quillon
