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
#include <cstring>
#include <iterator>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/stacker/huge_page_memory.h"
#include "engine/stacker/memory_arena.h"

namespace quillon {

namespace murmurhash2_detail {

inline constexpr uint32_t kM = 0x5bd1e995u;

// One little-endian word of the key, mixed.
inline uint32_t mix(const uint8_t* p) {
  uint32_t k = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
  k *= kM;
  k ^= k >> 24;
  return k * kM;
}

// Mixes the words and last bytes of `rest` into `h` and finishes the hash.
inline uint32_t finish(uint32_t h, std::span<const uint8_t> rest) {
  const size_t n = rest.size();
  const uint8_t* p = rest.data();
  for (size_t i = 0; i + 4 <= n; i += 4, p += 4) h = h * kM ^ mix(p);
  switch (n & 3) {
    case 3:
      h ^= uint32_t{p[2]} << 16;
      [[fallthrough]];
    case 2:
      h ^= uint32_t{p[1]} << 8;
      [[fallthrough]];
    case 1:
      h ^= uint32_t{p[0]};
      h *= kM;
  }
  h ^= h >> 13;
  h *= kM;
  h ^= h >> 15;
  return h;
}

}  // namespace murmurhash2_detail

// The 32-bit MurmurHash2 of `key`, little-endian words, seeded with `seed`.
// Inline: it runs once per token of every text indexed.
inline uint32_t murmurhash2(std::span<const uint8_t> key, uint32_t seed) {
  return murmurhash2_detail::finish(seed ^ static_cast<uint32_t>(key.size()), key);
}

// murmurhash2 of keys that all begin with the same `head` of at most
// kMaxHeadLen bytes, a multiple of 4 (the field bytes of a segment's terms):
// the head's words are mixed once, and each key is hashed from its tail
// read where it lies. (A key just spelt out into a buffer by a few
// overlapping word stores cannot be read back word by word until those
// stores have settled; hashing the token it was made of saves that wait on
// every token.)
class MurmurHash2WithHead {
 public:
  static constexpr size_t kMaxHeadLen = 16;
  static bool accepts(std::span<const uint8_t> head) { return head.size() % 4 == 0 && head.size() <= kMaxHeadLen; }

  // REQUIRES: accepts(head).
  MurmurHash2WithHead(std::span<const uint8_t> head, uint32_t seed)
      : head_len_(static_cast<uint32_t>(head.size())), seed_(seed) {
    for (size_t i = 0; i < head.size() / 4; ++i) head_words_[i] = murmurhash2_detail::mix(head.data() + 4 * i);
  }

  // The murmurhash2 of head ‖ tail.
  uint32_t hash(std::span<const uint8_t> tail) const {
    using murmurhash2_detail::kM;
    uint32_t h = seed_ ^ static_cast<uint32_t>(head_len_ + tail.size());
    if (head_len_ == 4) [[likely]] {
      h = h * kM ^ head_words_[0];
    } else {
      for (uint32_t i = 0; i < head_len_ / 4; ++i) h = h * kM ^ head_words_[i];
    }
    return murmurhash2_detail::finish(h, tail);
  }

 private:
  uint32_t head_words_[kMaxHeadLen / 4] = {};
  uint32_t head_len_;
  uint32_t seed_;
};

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

  // The value bytes of `key`'s entry in `arena` and whether the key was
  // there already; a new entry gets `value_size` zero bytes, which the
  // caller fills in. Entries never move, so the pointer stays valid while
  // the arena lives, whatever is allocated after. Every call on one table
  // passes the same arena and value size. Inline, for the lookup of every
  // token of a segment being built.
  struct FoundValue {
    uint8_t* value;
    bool existed;
  };
  FoundValue find_or_create_value(MemoryArena& arena, std::span<const uint8_t> key, size_t value_size) {
    return find_or_create_value(arena, key, hash_key(key), value_size);
  }
  // The same with the key's hash_key() computed beforehand.
  FoundValue find_or_create_value(MemoryArena& arena, std::span<const uint8_t> key, uint32_t hash,
                                  size_t value_size) {
    // Half full: occupied × 2 ≥ slots = mask + 1.
    if (occupied_ * 2 > mask_) [[unlikely]] resize();
    if (key.size() > kMaxKeyLen) [[unlikely]] key = key.first(kMaxKeyLen);
    const Slot* slots = slots_.data();
    for (size_t bucket = (hash + 1) & mask_;; bucket = (bucket + 1) & mask_) {
      const Slot slot = slots[bucket];
      if (slot.addr.is_null()) return {create_entry(arena, bucket, key, hash, value_size), false};
      if (slot.hash != hash) continue;
      // The entry was allocated as one run of length, key and value bytes:
      // when a run as long as this key's would lie within the page, the
      // length and the key are read with one check.
      uint8_t* entry = arena.find_mut(slot.addr, 2 + key.size() + value_size);
      if (entry == nullptr) [[unlikely]] {
        const uint8_t* len_bytes = arena.slice(slot.addr, 2).data();
        if ((size_t{len_bytes[0]} | size_t{len_bytes[1]} << 8) != key.size()) continue;
        entry = arena.slice_mut(slot.addr, 2 + key.size() + value_size).data();
      }
      const size_t key_len = size_t{entry[0]} | size_t{entry[1]} << 8;
      if (key_len != key.size()) continue;
      if (bytes_equal(entry + 2, key.data(), key_len)) return {entry + 2 + key_len, true};
    }
  }

  // The hash a key is stored under (of its first kMaxKeyLen bytes).
  static uint32_t hash_key(std::span<const uint8_t> key) {
    return murmurhash2(key.size() > kMaxKeyLen ? key.first(kMaxKeyLen) : key, kHashSeed);
  }

  // Hints for a caller that looks up many keys in a row: it can ask for the
  // memory of the next lookups while it works on the current one. Neither
  // changes the table, and a hint that turns out wrong only costs time.
  //
  // Fetches the table slot where the probe for `hash` begins.
  void prefetch_slot(uint32_t hash) const { __builtin_prefetch(&slots_[(hash + 1) & mask_]); }
  // The entry a probe for `hash` would compare first: the first occupied
  // slot with that hash among the first few probed, or null.
  Addr probable_entry(uint32_t hash) const {
    constexpr size_t kProbes = 4;
    size_t bucket = (hash + 1) & mask_;
    for (size_t i = 0; i < kProbes; ++i, bucket = (bucket + 1) & mask_) {
      const Slot& slot = slots_[bucket];
      if (slot.addr.is_null()) break;
      if (slot.hash == hash) return slot.addr;
    }
    return Addr::null_pointer();
  }

  // Doubles the table (at least 8 slots) and reinserts every entry by its
  // stored hash; entries in the arena stay where they are.
  void resize();

  // Keys are short words: compared inline a word at a time rather than by
  // a call, the last word overlapping the one before.
  static bool bytes_equal(const uint8_t* a, const uint8_t* b, size_t n) {
    if (n >= 8) {
      for (size_t i = 0; i + 8 < n; i += 8) {
        if (load_u64(a + i) != load_u64(b + i)) return false;
      }
      return load_u64(a + n - 8) == load_u64(b + n - 8);
    }
    if (n >= 4) return load_u32(a) == load_u32(b) && load_u32(a + n - 4) == load_u32(b + n - 4);
    for (size_t i = 0; i < n; ++i) {
      if (a[i] != b[i]) return false;
    }
    return true;
  }
  static uint64_t load_u64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof(v));
    return v;
  }
  static uint32_t load_u32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof(v));
    return v;
  }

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
  // Writes a new entry for `key` into `arena`, puts it into the empty slot
  // `bucket` and returns its value bytes (zero).
  uint8_t* create_entry(MemoryArena& arena, size_t bucket, std::span<const uint8_t> key, uint32_t hash,
                        size_t value_size);
  static Entry entry_at(const MemoryArena& arena, Addr entry);

  // A segment's table grows to several MiB and is probed at random.
  std::vector<Slot, HugePageAllocator<Slot>> slots_;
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

  // The value bytes of `key`'s entry and whether it existed (see
  // ArenaHashTable::find_or_create_value).
  ArenaHashTable::FoundValue find_or_create_value(std::span<const uint8_t> key, size_t value_size) {
    return table_.find_or_create_value(arena_, key, value_size);
  }
  ArenaHashTable::FoundValue find_or_create_value(std::span<const uint8_t> key, uint32_t hash, size_t value_size) {
    return table_.find_or_create_value(arena_, key, hash, value_size);
  }
  const ArenaHashTable& table() const { return table_; }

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
