#include "engine/stacker/shared_arena_hashmap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "engine/common/panic.h"
#include "engine/stacker/exp_unrolled_linked_list.h"

namespace quillon {
namespace {

std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string string_of(std::span<const uint8_t> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

uint32_t key_hash(std::string_view key) { return murmurhash2(bytes_of(key), SharedArenaHashMap::kHashSeed); }

// Adds `delta` to the key's counter and returns whether the key was present.
bool add(SharedArenaHashMap& map, std::string_view key, uint64_t delta) {
  bool existed = false;
  map.mutate_or_create<uint64_t>(bytes_of(key), [&](std::optional<uint64_t> v) {
    existed = v.has_value();
    return v.value_or(0) + delta;
  });
  return existed;
}

std::vector<std::pair<std::string, uint64_t>> contents(const SharedArenaHashMap& map) {
  std::vector<std::pair<std::string, uint64_t>> out;
  for (const SharedArenaHashMap::Entry e : map) {
    out.emplace_back(string_of(e.key), map.arena().read<uint64_t>(e.value_addr));
  }
  return out;
}

// Values from an independent implementation of the published 32-bit
// MurmurHash2 (all tail lengths, one and two whole blocks).
TEST(MurmurHash2Test, MatchesReferenceValues) {
  const std::tuple<std::string_view, uint32_t, uint32_t> cases[] = {
      {"", 0xC13F64AFu, 0xd883a4e0u},
      {"", 0u, 0u},
      {"a", 0xC13F64AFu, 0x1b292f1du},
      {"a", 0u, 0x92685f5eu},
      {"ab", 0xC13F64AFu, 0x91eaec4au},
      {"abc", 0xC13F64AFu, 0x7b292b52u},
      {"abcd", 0xC13F64AFu, 0x9a4a761au},
      {"abcde", 0xC13F64AFu, 0xb223e56eu},
      {"hello world", 0xC13F64AFu, 0x6c171617u},
      {"hello world", 0u, 0x44a81419u},
      {std::string_view("\x00\x01\x02\x03\x04\x05\x06", 7), 0xC13F64AFu, 0x938f9d99u},
  };
  for (const auto& [key, seed, hash] : cases) {
    EXPECT_EQ(murmurhash2(bytes_of(key), seed), hash) << '"' << key << "\" seed " << seed;
  }
}

// The hash of a key spelt from a field prefix and a token, computed from
// the prefix mixed once and the token, is the hash of the key, at every
// tail length and for every head length accepted.
TEST(MurmurHash2Test, HashWithAHeadMixedOnceIsTheHashOfTheWholeKey) {
  const std::string text = "0123456789abcdefghijklmnopqrstuvwxyz\xC3\xA9\x00\xFF";
  for (const size_t head_len : {0, 4, 8, 16}) {
    const std::string_view head(text.data(), head_len);
    ASSERT_TRUE(MurmurHash2WithHead::accepts(bytes_of(head)));
    for (const uint32_t seed : {0u, SharedArenaHashMap::kHashSeed}) {
      const MurmurHash2WithHead hasher(bytes_of(head), seed);
      for (size_t tail_len = 0; head_len + tail_len <= text.size(); ++tail_len) {
        const std::string_view tail(text.data() + head_len, tail_len);
        const std::string_view whole(text.data(), head_len + tail_len);
        EXPECT_EQ(hasher.hash(bytes_of(tail)), murmurhash2(bytes_of(whole), seed))
            << "head " << head_len << " tail " << tail_len << " seed " << seed;
      }
    }
  }
  for (const size_t head_len : {1, 5, 20}) {
    EXPECT_FALSE(MurmurHash2WithHead::accepts(bytes_of(std::string_view(text.data(), head_len)))) << head_len;
  }
}

TEST(SharedArenaHashMapTest, NewMapAndEntryLayout) {
  SharedArenaHashMap map;
  EXPECT_EQ(map.num_slots(), 4u);
  EXPECT_TRUE(map.is_empty());
  EXPECT_EQ(map.arena().num_pages(), 1u);
  EXPECT_EQ(map.mem_usage(), 4u * 8 + MemoryArena::kPageSize);
  EXPECT_EQ(map.begin(), map.end());

  std::optional<uint32_t> seen = 1;
  map.mutate_or_create<uint32_t>(bytes_of("abc"), [&](std::optional<uint32_t> v) {
    seen = v;
    return 0x11223344u;
  });
  EXPECT_EQ(seen, std::nullopt);
  EXPECT_EQ(map.len(), 1u);
  // [u16 length LE][key][value], unaligned, at the arena's start.
  const auto raw = map.arena().slice(Addr(0), 9);
  EXPECT_EQ(std::vector<uint8_t>(raw.begin(), raw.end()),
            (std::vector<uint8_t>{3, 0, 'a', 'b', 'c', 0x44, 0x33, 0x22, 0x11}));
  const SharedArenaHashMap::Entry e = *map.begin();
  EXPECT_EQ(string_of(e.key), "abc");
  EXPECT_EQ(e.value_addr, Addr(5));

  map.mutate_or_create<uint32_t>(bytes_of("abc"), [&](std::optional<uint32_t> v) {
    seen = v;
    return *v + 1;
  });
  EXPECT_EQ(seen, 0x11223344u);
  EXPECT_EQ(map.arena().read<uint32_t>(Addr(5)), 0x11223345u);
  EXPECT_EQ(map.len(), 1u);
  // The update wrote in place: nothing new in the arena.
  EXPECT_EQ(map.arena().allocate_space(0), Addr(9));
}

TEST(SharedArenaHashMapTest, ThirdKeyDoublesTheTableFirst) {
  SharedArenaHashMap map;
  EXPECT_FALSE(add(map, "first", 1));
  EXPECT_FALSE(add(map, "second", 2));
  EXPECT_EQ(map.num_slots(), 4u);
  EXPECT_FALSE(add(map, "third", 3));
  EXPECT_EQ(map.num_slots(), 8u);
  EXPECT_EQ(map.mem_usage(), 8u * 8 + MemoryArena::kPageSize);
  EXPECT_TRUE(add(map, "first", 10));
  EXPECT_TRUE(add(map, "second", 20));
  EXPECT_TRUE(add(map, "third", 30));
  EXPECT_EQ(map.len(), 3u);
  auto c = contents(map);
  std::sort(c.begin(), c.end());
  EXPECT_EQ(c, (std::vector<std::pair<std::string, uint64_t>>{{"first", 11}, {"second", 22}, {"third", 33}}));
  // The empty key is a key like any other.
  EXPECT_FALSE(add(map, "", 5));
  EXPECT_TRUE(add(map, "", 5));
  EXPECT_EQ(map.len(), 4u);
}

TEST(SharedArenaHashMapTest, TableSizeMustBeAPowerOfTwo) {
  for (const size_t bad : {size_t{0}, size_t{3}, size_t{12}}) {
    EXPECT_THROW(SharedArenaHashMap{bad}, Panic) << bad;
  }
  // A single slot holds one key, then the table grows to the minimum of 8.
  SharedArenaHashMap map(1);
  add(map, "a", 1);
  EXPECT_EQ(map.num_slots(), 1u);
  add(map, "b", 1);
  EXPECT_EQ(map.num_slots(), 8u);
  EXPECT_EQ(map.len(), 2u);
}

// Keys are placed by probing from (hash + 1) & mask, one slot at a time, and
// iteration walks the table in slot order.
TEST(SharedArenaHashMapTest, IterationFollowsProbingOrder) {
  constexpr uint32_t kMask = 15;
  auto start = [](const std::string& k) { return (key_hash(k) + 1) & kMask; };
  // Find keys by their start slot: two that start at the last slot (the
  // second wraps to slot 0) and two that start at slot 5.
  std::vector<std::string> at_last;
  std::vector<std::string> at_five;
  for (int i = 0; at_last.size() < 2 || at_five.size() < 2; ++i) {
    const std::string k = "key" + std::to_string(i);
    if (start(k) == kMask && at_last.size() < 2) at_last.push_back(k);
    if (start(k) == 5 && at_five.size() < 2) at_five.push_back(k);
  }
  SharedArenaHashMap map(16);
  for (const std::string& k : {at_last[0], at_last[1], at_five[0], at_five[1]}) add(map, k, 1);
  std::vector<std::string> order;
  for (const SharedArenaHashMap::Entry e : map) order.push_back(string_of(e.key));
  EXPECT_EQ(order, (std::vector<std::string>{at_last[1], at_five[0], at_five[1], at_last[0]}));
}

TEST(SharedArenaHashMapTest, KeysAreCutTo65535Bytes) {
  SharedArenaHashMap map;
  const std::string base(65535, 'x');
  EXPECT_FALSE(add(map, base + "a", 1));
  EXPECT_TRUE(add(map, base + "b", 1));
  EXPECT_TRUE(add(map, base, 1));
  EXPECT_FALSE(add(map, base.substr(1), 1));
  EXPECT_EQ(map.len(), 2u);
  std::vector<size_t> key_lens;
  for (const SharedArenaHashMap::Entry e : map) {
    key_lens.push_back(e.key.size());
    const auto raw_len = map.arena().slice(Addr(e.value_addr.value() - e.key.size() - 2), 2);
    EXPECT_EQ(raw_len[0] | raw_len[1] << 8, static_cast<int>(e.key.size()));
  }
  std::sort(key_lens.begin(), key_lens.end());
  EXPECT_EQ(key_lens, (std::vector<size_t>{65534, 65535}));
  auto c = contents(map);
  std::sort(c.begin(), c.end());
  EXPECT_EQ(c[1].second, 3u);
}

TEST(SharedArenaHashMapTest, AgreesWithAModelOverManyKeys) {
  struct Value {
    uint8_t tag;
    uint64_t count;
    uint32_t last;
  };
  SharedArenaHashMap map;
  std::unordered_map<std::string, std::pair<uint64_t, uint32_t>> model;
  uint32_t x = 1;
  for (uint32_t i = 0; i < 300000; ++i) {
    x = x * 1103515245u + 12345u;
    const uint32_t id = (x >> 8) % 60000;
    // Lengths 0 to 40, some keys sharing long prefixes.
    std::string key(id % 41, static_cast<char>('a' + id % 7));
    key += std::to_string(id);
    auto [it, inserted] = model.try_emplace(key, 0, 0);
    it->second.first += 1;
    it->second.second = i;
    map.mutate_or_create<Value>(bytes_of(key), [&](std::optional<Value> v) {
      EXPECT_EQ(v.has_value(), !inserted) << key;
      Value next = v.value_or(Value{0x5A, 0, 0});
      EXPECT_EQ(next.tag, 0x5A);
      next.count += 1;
      next.last = i;
      return next;
    });
  }
  EXPECT_EQ(map.len(), model.size());
  EXPECT_LE(map.len() * 2, map.num_slots());
  EXPECT_GT(map.arena().num_pages(), 1u);
  size_t visited = 0;
  for (const SharedArenaHashMap::Entry e : map) {
    ++visited;
    const auto it = model.find(string_of(e.key));
    ASSERT_NE(it, model.end());
    const Value v = map.arena().read<Value>(e.value_addr);
    EXPECT_EQ(v.count, it->second.first);
    EXPECT_EQ(v.last, it->second.second);
  }
  EXPECT_EQ(visited, model.size());
}

// The way term postings are kept: a byte list inside each value, its blocks
// in the map's own arena.
TEST(SharedArenaHashMapTest, ValuesHoldByteListsInTheMapsArena) {
  SharedArenaHashMap map;
  std::unordered_map<std::string, std::vector<uint8_t>> model;
  for (uint32_t i = 0; i < 20000; ++i) {
    const std::string key = "term" + std::to_string(i * 7 % 101);
    const uint8_t bytes[3] = {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(key.size())};
    map.mutate_or_create<ExpUnrolledLinkedList>(bytes_of(key), [&](std::optional<ExpUnrolledLinkedList> v) {
      ExpUnrolledLinkedList list = v.value_or(ExpUnrolledLinkedList{});
      list.append(map.arena(), bytes);
      return list;
    });
    model[key].insert(model[key].end(), bytes, bytes + 3);
  }
  EXPECT_EQ(map.len(), model.size());
  for (const SharedArenaHashMap::Entry e : map) {
    std::vector<uint8_t> out;
    map.arena().read<ExpUnrolledLinkedList>(e.value_addr).read_to_end(map.arena(), out);
    EXPECT_EQ(out, model[string_of(e.key)]) << string_of(e.key);
  }
}

// Keys that share a hash are told apart by their bytes, also when the
// entry compared first ends right at the end of its arena page, where a run
// as long as the key looked up would not fit.
TEST(ArenaHashTableTest, KeysSharingAHashAreFoundWhereverTheirEntriesLie) {
  constexpr size_t kValue = sizeof(uint32_t);
  constexpr uint32_t kHash = 12345;
  MemoryArena arena;
  ArenaHashTable table(16);
  // The entry of "ab" takes the last 2 + 2 + 4 bytes of the first page.
  arena.allocate_space(MemoryArena::kPageSize - (2 + 2 + kValue));
  const std::string_view keys[] = {"ab", "abcdefgh", "abcdefgi", "x"};
  for (size_t i = 0; i < std::size(keys); ++i) {
    const ArenaHashTable::FoundValue found = table.find_or_create_value(arena, bytes_of(keys[i]), kHash, kValue);
    ASSERT_FALSE(found.existed) << keys[i];
    std::memcpy(found.value, &i, kValue);
  }
  EXPECT_EQ(arena.num_pages(), 2u);
  for (size_t i = 0; i < std::size(keys); ++i) {
    const ArenaHashTable::FoundValue found = table.find_or_create_value(arena, bytes_of(keys[i]), kHash, kValue);
    ASSERT_TRUE(found.existed) << keys[i];
    uint32_t value = 0;
    std::memcpy(&value, found.value, kValue);
    EXPECT_EQ(value, i) << keys[i];
  }
  EXPECT_EQ(table.len(), std::size(keys));
}

// Two tables over one arena: each finds only its own keys, the same key in
// both is two entries, and the entries are laid out one after another in the
// shared arena exactly as a map lays them out in its own.
TEST(ArenaHashTableTest, TablesShareOneArena) {
  MemoryArena arena;
  ArenaHashTable first;
  ArenaHashTable second;
  EXPECT_EQ(first.num_slots(), 4u);
  EXPECT_EQ(first.mem_usage(), 4u * 8);

  auto put = [&](ArenaHashTable& table, std::string_view key, uint32_t value) {
    bool existed = false;
    table.mutate_or_create<uint32_t>(arena, bytes_of(key), [&](std::optional<uint32_t> v) {
      existed = v.has_value();
      return v.value_or(0) + value;
    });
    return existed;
  };
  auto table_contents = [&](const ArenaHashTable& table) {
    std::vector<std::pair<std::string, uint32_t>> out;
    for (const ArenaHashTable::Entry e : table.iter(arena)) {
      out.emplace_back(string_of(e.key), arena.read<uint32_t>(e.value_addr));
    }
    std::sort(out.begin(), out.end());
    return out;
  };

  EXPECT_FALSE(put(first, "ab", 1));
  EXPECT_FALSE(put(second, "ab", 10));
  EXPECT_FALSE(put(second, "c", 20));
  EXPECT_TRUE(put(first, "ab", 2));
  EXPECT_FALSE(put(first, "d", 3));
  EXPECT_FALSE(put(first, "e", 4));  // the third key grows the table first
  EXPECT_EQ(first.num_slots(), 8u);
  EXPECT_EQ(second.num_slots(), 4u);

  EXPECT_EQ(table_contents(first),
            (std::vector<std::pair<std::string, uint32_t>>{{"ab", 3}, {"d", 3}, {"e", 4}}));
  EXPECT_EQ(table_contents(second), (std::vector<std::pair<std::string, uint32_t>>{{"ab", 10}, {"c", 20}}));
  EXPECT_EQ(arena.num_pages(), 1u);
  const auto raw = arena.slice(Addr(0), 23);
  EXPECT_EQ(std::vector<uint8_t>(raw.begin(), raw.end()),
            (std::vector<uint8_t>{2, 0, 'a', 'b', 3, 0, 0, 0,  // first "ab"
                                  2, 0, 'a', 'b', 10, 0, 0, 0,  // second "ab"
                                  1, 0, 'c', 20, 0, 0, 0}));
}

// The table alone obeys the same probing as the map: the same keys inserted
// in the same order land in the same slots, so iteration agrees.
TEST(ArenaHashTableTest, IteratesLikeAMapOverTheSameKeys) {
  MemoryArena arena;
  ArenaHashTable table;
  SharedArenaHashMap map;
  for (int i = 0; i < 1000; ++i) {
    const std::string key = "k" + std::to_string(i * 37 % 1013);
    table.mutate_or_create<uint64_t>(arena, bytes_of(key), [](std::optional<uint64_t> v) { return v.value_or(0) + 1; });
    add(map, key, 1);
  }
  std::vector<std::string> from_table;
  for (const ArenaHashTable::Entry e : table.iter(arena)) from_table.push_back(string_of(e.key));
  std::vector<std::string> from_map;
  for (const SharedArenaHashMap::Entry e : map) from_map.push_back(string_of(e.key));
  EXPECT_EQ(from_table, from_map);
  EXPECT_EQ(table.num_slots(), map.num_slots());
  EXPECT_EQ(table.len(), 1000u);
}

}  // namespace
}  // namespace quillon
