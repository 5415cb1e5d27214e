// Hash tables from byte-string keys to fixed-size values kept in an arena.
//
// ArenaHashTable is the slot table alone: entries live in an arena that the
// caller owns and passes to every call touching them, so many tables can
// share one arena (the dictionaries of a column store keep their terms and
// all column logs in one arena rather than one page each).
// SharedArenaHashMap is a table with an arena of its own: the term dictionary
// of a segment being built, one entry per distinct term, one lookup per token.
//
// An entry is written once into the arena as [u16 key length LE][key bytes]
// [value bytes], unaligned, and never moves or goes away; the table holds
// only (entry Addr, key hash) slots, so growing it copies 8 bytes per entry.
// The table is kept at most half full and probed linearly; the stored hash is
// compared before the key bytes, so most mismatches cost one integer
// comparison.
//
// Keys longer than 65,535 bytes are cut to their first 65,535 bytes for
// hashing, comparing and storing: such keys are the same key.
//
// Values are trivially copyable types chosen by the caller, the same type for
// every call on one table. Byte lists kept inside values are allocated in the
// same arena as the entries.
//
// Thread safety: none; a table and its arena belong to one indexing thread at
// a time.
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

class ArenaHashTable {
 public:
  static constexpr size_t kMaxKeyLen = 65535;
  static constexpr uint32_t kHashSeed = 0xC13F64AFu;
  static constexpr size_t kDefaultNumSlots = 4;
  static constexpr size_t kMinResizeSlots = 8;

  // One key and the Addr of its value in the table's arena.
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
    Entry operator*() const { return entry_at(*arena_, table_->slots_[index_].addr); }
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
    friend class ArenaHashTable;
    Iterator(const ArenaHashTable* table, const MemoryArena* arena, size_t index)
        : table_(table), arena_(arena), index_(index) {
      skip_empty();
    }
    void skip_empty() {
      while (index_ < table_->slots_.size() && table_->slots_[index_].addr.is_null()) ++index_;
    }

    const ArenaHashTable* table_ = nullptr;
    const MemoryArena* arena_ = nullptr;
    size_t index_ = 0;
  };

  // The entries of a table read from its arena; usable in a range-for.
  struct Entries {
    Iterator b;
    Iterator e;
    Iterator begin() const { return b; }
    Iterator end() const { return e; }
  };

  // A table of 4 empty slots.
  ArenaHashTable() : ArenaHashTable(kDefaultNumSlots) {}
  // A table of `num_slots` empty slots; panics unless it is a power of two.
  explicit ArenaHashTable(size_t num_slots);
  ArenaHashTable(ArenaHashTable&&) noexcept = default;
  ArenaHashTable& operator=(ArenaHashTable&&) noexcept = default;
  ArenaHashTable(const ArenaHashTable&) = delete;
  ArenaHashTable& operator=(const ArenaHashTable&) = delete;

  // The number of keys.
  size_t len() const { return occupied_; }
  bool is_empty() const { return occupied_ == 0; }
  size_t num_slots() const { return slots_.size(); }
  // The table alone; the arena is counted by its owner.
  size_t mem_usage() const { return slots_.size() * sizeof(Slot); }

  // Finds the entry of `key` in `arena` or creates it there, and stores
  // update(current) as its value: `update` receives the stored value, or
  // nothing for a new key, and returns the value to keep. `update` may
  // allocate in `arena`. Every call on one table must pass the same arena.
  template <class V, class F>
  void mutate_or_create(MemoryArena& arena, std::span<const uint8_t> key, F&& update) {
    static_assert(std::is_trivially_copyable_v<V>);
    static_assert(std::is_invocable_r_v<V, F&, std::optional<V>>);
    const auto [value_addr, existed] = find_or_create_entry(arena, key, sizeof(V));
    std::optional<V> current;
    if (existed) current = arena.read<V>(value_addr);
    // `update` may allocate in the arena; entries never move, so value_addr
    // stays valid across the call.
    const V next = update(std::move(current));
    arena.write_at(value_addr, next);
  }

  // Doubles the table (at least 8 slots) and reinserts every entry by its
  // stored hash; entries in the arena stay where they are.
  void resize();

  // `arena` is the one the entries were created in; it must outlive the walk.
  Iterator begin(const MemoryArena& arena) const { return Iterator(this, &arena, 0); }
  Iterator end(const MemoryArena& arena) const { return Iterator(this, &arena, slots_.size()); }
  Entries iter(const MemoryArena& arena) const { return Entries{begin(arena), end(arena)}; }

 private:
  struct Slot {
    Addr addr;
    uint32_t hash = 0;
  };

  // The Addr of the key's value and whether the key was already present. A
  // new entry gets its length and key bytes; its value bytes are left zero.
  std::pair<Addr, bool> find_or_create_entry(MemoryArena& arena, std::span<const uint8_t> key,
                                             size_t value_size);
  static Entry entry_at(const MemoryArena& arena, Addr entry);

  std::vector<Slot> slots_;
  size_t mask_ = 0;
  size_t occupied_ = 0;
};

// A table with its own arena (one page to start with).
class SharedArenaHashMap {
 public:
  static constexpr size_t kMaxKeyLen = ArenaHashTable::kMaxKeyLen;
  static constexpr uint32_t kHashSeed = ArenaHashTable::kHashSeed;
  static constexpr size_t kDefaultNumSlots = ArenaHashTable::kDefaultNumSlots;
  static constexpr size_t kMinResizeSlots = ArenaHashTable::kMinResizeSlots;

  using Entry = ArenaHashTable::Entry;
  using Iterator = ArenaHashTable::Iterator;

  // A table of 4 empty slots and an arena of one page.
  SharedArenaHashMap() : SharedArenaHashMap(kDefaultNumSlots) {}
  // A table of `num_slots` empty slots; panics unless it is a power of two.
  explicit SharedArenaHashMap(size_t num_slots) : table_(num_slots) {}
  SharedArenaHashMap(SharedArenaHashMap&&) noexcept = default;
  SharedArenaHashMap& operator=(SharedArenaHashMap&&) noexcept = default;
  SharedArenaHashMap(const SharedArenaHashMap&) = delete;
  SharedArenaHashMap& operator=(const SharedArenaHashMap&) = delete;

  // The number of keys.
  size_t len() const { return table_.len(); }
  bool is_empty() const { return table_.is_empty(); }
  size_t num_slots() const { return table_.num_slots(); }
  // The table plus the arena's pages.
  size_t mem_usage() const { return table_.mem_usage() + arena_.mem_usage(); }

  MemoryArena& arena() { return arena_; }
  const MemoryArena& arena() const { return arena_; }

  // Finds the entry of `key` or creates it, and stores update(current) as its
  // value: `update` receives the stored value, or nothing for a new key, and
  // returns the value to keep. `update` may allocate in `arena()`.
  template <class V, class F>
  void mutate_or_create(std::span<const uint8_t> key, F&& update) {
    table_.mutate_or_create<V>(arena_, key, std::forward<F>(update));
  }

  // Doubles the table (at least 8 slots) and reinserts every entry by its
  // stored hash; entries in the arena stay where they are.
  void resize() { table_.resize(); }

  Iterator begin() const { return table_.begin(arena_); }
  Iterator end() const { return table_.end(arena_); }

 private:
  ArenaHashTable table_;
  MemoryArena arena_;
};

}  // namespace quillon
