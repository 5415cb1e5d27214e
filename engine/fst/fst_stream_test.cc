/*
 * Checks range streams, automaton searches and multi-stream unions over FSTs against a plain
 * std::map that serves as the model. The helpers turn a KeyMap into an in-memory FST, drain a
 * stream into a vector of pairs, and draw random keys and bounds. A test then computes the
 * expected pairs by filtering the map in order and compares the two lists, so wrong order, missing
 * entries and extra entries all show up as a mismatch. Random tests use fixed seeds, which keeps a
 * failing round reproducible.
 */
#include "engine/fst/fst_stream.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/fst/fst_builder.h"

namespace quillon {
namespace {

using KeyMap = std::map<std::string, uint64_t>;

std::span<const uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Relies on KeyMap iterating in ascending order, and std::string compares bytes as unsigned, so
// "\xff" comes after "a" just as in the streams that are compared with the map.
Fst build(const KeyMap& keys) {
  auto b = FstMemoryBuilder::create({});
  EXPECT_TRUE(b.ok());
  for (const auto& [k, v] : keys) EXPECT_TRUE(b->insert(k, v).ok());
  auto out = std::move(b.value()).finish();
  EXPECT_TRUE(out.ok());
  auto fst = Fst::open(OwnedBytes::from_vec(std::move(out).value()));
  EXPECT_TRUE(fst.ok());
  return std::move(fst).value();
}

// Drains a fresh stream from the builder and returns its pairs in stream order. The result is not
// sorted here, so comparing it with a list taken from a map also checks the order.
template <class A>
std::vector<std::pair<std::string, uint64_t>> collect(const FstStreamBuilder<A>& builder) {
  std::vector<std::pair<std::string, uint64_t>> out;
  auto stream = builder.open_stream();
  EXPECT_TRUE(stream.ok());
  while (true) {
    auto item = stream->next();
    EXPECT_TRUE(item.ok());
    // An error is recorded by the expectation above, but the loop must still stop here, since an
    // error leaves no item to read and an empty item marks the end.
    if (!item.ok() || !item.value()) break;
    out.emplace_back(std::string(item.value()->key.begin(), item.value()->key.end()), item.value()->value);
  }
  // An ended stream stays ended.
  auto again = stream->next();
  EXPECT_TRUE(again.ok() && !again.value());
  return out;
}

// Draws up to n keys of 1 to 7 bytes; duplicates overwrite each other, so the map may hold fewer
// than n. The small alphabet makes shared prefixes and keys that are prefixes of other keys
// frequent, while 0x00 and 0xff cover both ends of the byte order.
KeyMap random_keys(std::mt19937_64& rng, int n, bool with_empty) {
  // A list of characters rather than a string literal, so sizeof gives exactly 8 with no
  // terminator added to the choices.
  static const char alphabet[] = {'a', 'b', 'c', 'd', '\x00', '\xff', 't', 'e'};
  KeyMap keys;
  // The loop below never draws length 0, so the empty key can only come from here.
  if (with_empty) keys[""] = rng() % 50;
  for (int i = 0; i < n; ++i) {
    std::string k;
    const int len = 1 + static_cast<int>(rng() % 7);
    for (int j = 0; j < len; ++j) k.push_back(alphabet[rng() % sizeof(alphabet)]);
    // About a third of the values use the full 64 bits and the rest stay below 300, which mixes
    // wide outputs with one-byte and two-byte ones.
    keys[k] = rng() % 3 == 0 ? rng() : rng() % 300;
  }
  return keys;
}

// Picks a bound that is likely to matter: about one time in three an existing key or a proper
// prefix of one, otherwise a short random string that may be empty or absent from the map.
std::string random_bound_key(std::mt19937_64& rng, const KeyMap& keys) {
  if (rng() % 3 == 0 && !keys.empty()) {
    auto it = keys.begin();
    std::advance(it, rng() % keys.size());
    std::string k = it->first;
    // The new length is taken modulo the old one, so it is strictly shorter and can be 0: "abc"
    // becomes "", "a" or "ab".
    if (rng() % 2 == 0 && !k.empty()) k.resize(rng() % k.size());  // a prefix
    return k;
  }
  static const char alphabet[] = {'a', 'b', 'c', '\x00', '\xff', 'e'};
  std::string k;
  const int len = static_cast<int>(rng() % 5);
  for (int j = 0; j < len; ++j) k.push_back(alphabet[rng() % sizeof(alphabet)]);
  return k;
}

enum class Side { kUnbounded, kIncluded, kExcluded };

TEST(FstStream, BoundedStreamsMatchASortedMap) {
  std::mt19937_64 rng(42);
  for (int round = 0; round < 60; ++round) {
    const KeyMap keys = random_keys(rng, 1 + static_cast<int>(rng() % 400), round % 3 == 0);
    const Fst fst = build(keys);
    FstMap map(fst);
    const std::vector<std::pair<std::string, uint64_t>> all(keys.begin(), keys.end());
    EXPECT_EQ(collect(map.range()), all);
    for (const auto& [k, v] : keys) EXPECT_EQ(map.get(k).value(), v);
    for (int q = 0; q < 40; ++q) {
      // The two sides are drawn independently, so the lower bound may lie above the upper one. The
      // filter below then keeps nothing, and the stream must be empty as well.
      const Side ls = static_cast<Side>(rng() % 3), us = static_cast<Side>(rng() % 3);
      const std::string lk = random_bound_key(rng, keys), uk = random_bound_key(rng, keys);
      auto b = map.range();
      if (ls == Side::kIncluded) b.set_lower_bound_included(bytes_of(lk));
      if (ls == Side::kExcluded) b.set_lower_bound_excluded(bytes_of(lk));
      if (us == Side::kIncluded) b.set_upper_bound_included(bytes_of(uk));
      if (us == Side::kExcluded) b.set_upper_bound_excluded(bytes_of(uk));
      std::vector<std::pair<std::string, uint64_t>> expected;
      for (const auto& [k, v] : keys) {
        if (ls == Side::kIncluded && k < lk) continue;
        if (ls == Side::kExcluded && k <= lk) continue;
        if (us == Side::kIncluded && k > uk) continue;
        if (us == Side::kExcluded && k >= uk) continue;
        expected.emplace_back(k, v);
      }
      EXPECT_EQ(collect(b), expected) << "round " << round << " query " << q;
      // Lookups of the bound keys agree with the map.
      auto found = map.get(lk).value();
      auto it = keys.find(lk);
      EXPECT_EQ(found.has_value(), it != keys.end());
    }
  }
}

// The successor of a prefix: trailing 0xFF dropped, the last byte raised.
std::optional<std::string> prefix_end(std::string p) {
  while (!p.empty() && static_cast<uint8_t>(p.back()) == 0xFF) p.pop_back();
  // Nothing but 0xFF bytes, or an empty prefix: no string sorts after all keys with that prefix,
  // so the caller leaves the upper side unbounded.
  if (p.empty()) return std::nullopt;
  // The loop above left a last byte below 0xFF, so adding 1 cannot wrap: "b\xff" is cut to "b" and
  // becomes "c". The casts keep the addition on the unsigned byte value.
  p.back() = static_cast<char>(static_cast<uint8_t>(p.back()) + 1);
  return p;
}

TEST(FstStream, PrefixStreams) {
  std::mt19937_64 rng(5);
  for (int round = 0; round < 30; ++round) {
    const KeyMap keys = random_keys(rng, 300, round % 2 == 0);
    FstMap map(build(keys));
    for (std::string prefix : {std::string("a"), std::string("\xff"), std::string("\xff\xff"), std::string("b\xff"),
                               std::string("ca"), std::string(""), random_bound_key(rng, keys)}) {
      auto b = map.range();
      b.set_lower_bound_included(bytes_of(prefix));
      // The range from the prefix up to but excluding its successor holds exactly the keys that
      // start with the prefix. For "ca" that is "ca" up to "cb".
      if (auto end = prefix_end(prefix)) b.set_upper_bound_excluded(bytes_of(*end));
      std::vector<std::pair<std::string, uint64_t>> expected;
      for (const auto& [k, v] : keys) {
        // A key shorter than the prefix is compared over its own full length and comes out
        // unequal, so it is not counted as a match.
        if (k.compare(0, prefix.size(), prefix) == 0) expected.emplace_back(k, v);
      }
      EXPECT_EQ(collect(b), expected) << prefix;
    }
  }
}

TEST(FstStream, EdgeCasesOfBounds) {
  const KeyMap keys = {{"", 9}, {"a", 1}, {"ab", 2}, {"b", 3}};
  FstMap map(build(keys));
  using V = std::vector<std::pair<std::string, uint64_t>>;
  EXPECT_EQ(collect(map.range()), (V{{"", 9}, {"a", 1}, {"ab", 2}, {"b", 3}}));
  const std::string empty;
  // No key sorts before the empty string, so excluding it as the upper bound leaves nothing, while
  // including it on the next line leaves just the empty key.
  EXPECT_EQ(collect(map.range().set_upper_bound_excluded(bytes_of(empty))), V{});
  EXPECT_EQ(collect(map.range().set_upper_bound_included(bytes_of(empty))), (V{{"", 9}}));
  EXPECT_EQ(collect(map.range().set_lower_bound_excluded(bytes_of(empty))), (V{{"a", 1}, {"ab", 2}, {"b", 3}}));
  const std::string a = "a", z = "z", ab = "ab", aa = "aa";
  EXPECT_EQ(collect(map.range().set_lower_bound_included(bytes_of(a))), (V{{"a", 1}, {"ab", 2}, {"b", 3}}));
  EXPECT_EQ(collect(map.range().set_lower_bound_excluded(bytes_of(a))), (V{{"ab", 2}, {"b", 3}}));
  // "aa" is not a key; the stream has to start at the next greater one, "ab", and must not return
  // "a", which is a prefix of the bound.
  EXPECT_EQ(collect(map.range().set_lower_bound_included(bytes_of(aa))), (V{{"ab", 2}, {"b", 3}}));
  EXPECT_EQ(collect(map.range().set_lower_bound_included(bytes_of(z))), V{});
  EXPECT_EQ(collect(map.range().set_lower_bound_included(bytes_of(ab)).set_upper_bound_included(bytes_of(ab))),
            (V{{"ab", 2}}));
  EXPECT_EQ(collect(map.range().set_upper_bound_included(bytes_of(ab))), (V{{"", 9}, {"a", 1}, {"ab", 2}}));
  EXPECT_EQ(collect(map.range().set_upper_bound_excluded(bytes_of(ab))), (V{{"", 9}, {"a", 1}}));
  // A later call for the same side replaces the bound.
  EXPECT_EQ(collect(map.range().set_lower_bound_included(bytes_of(z)).set_lower_bound_excluded(bytes_of(ab))),
            (V{{"b", 3}}));
  EXPECT_EQ(map.get("").value(), 9u);
  // "abc" runs past the stored key "ab", so the lookup has to fail for lack of a transition even
  // though it went through a final node.
  EXPECT_FALSE(map.get("abc").value().has_value());
}

// Accepts keys without the byte 'c' whose length is even; dead after 'c'.
struct NoCEvenLength {
  struct State {
    bool dead = false;
    int len = 0;
  };
  State start() const { return {}; }
  bool is_match(const State& s) const { return !s.dead && s.len % 2 == 0; }
  // Stays true for odd lengths, because one more byte can make the length even. It turns false
  // only after a 'c', and accept() carries dead forward, so no extension of such a key can match
  // again and the subtree may be skipped.
  bool can_match(const State& s) const { return !s.dead; }
  State accept(const State& s, uint8_t b) const { return {s.dead || b == 'c', s.len + 1}; }
};
static_assert(FstAutomaton<NoCEvenLength>);
static_assert(FstAutomaton<FstSetAutomaton>);
static_assert(FstAutomaton<FstAlwaysMatch>);

TEST(FstStream, AutomataFilterAndPrune) {
  std::mt19937_64 rng(9);
  // One automaton serves all rounds: it has no fields of its own, and the progress of a search
  // lives in the State values passed through accept().
  auto aut = std::make_shared<const NoCEvenLength>();
  for (int round = 0; round < 30; ++round) {
    const KeyMap keys = random_keys(rng, 400, round % 2 == 0);
    FstMap map(build(keys));
    const std::string lk = random_bound_key(rng, keys), uk = random_bound_key(rng, keys);
    const bool with_bounds = round % 3 == 1;
    auto b = map.search(aut);
    if (with_bounds) b.set_lower_bound_included(bytes_of(lk)).set_upper_bound_excluded(bytes_of(uk));
    std::vector<std::pair<std::string, uint64_t>> expected;
    for (const auto& [k, v] : keys) {
      if (k.find('c') != std::string::npos || k.size() % 2 != 0) continue;
      if (with_bounds && (k < lk || k >= uk)) continue;
      expected.emplace_back(k, v);
    }
    EXPECT_EQ(collect(b), expected);

    // The set automaton yields exactly the dictionary terms in the set.
    KeyMap set;
    for (const auto& [k, v] : keys) {
      if (rng() % 4 == 0) set[k] = 0;
    }
    // Adds random strings that may be missing from the dictionary, so the test also shows that set
    // members without a dictionary entry are not returned.
    for (int i = 0; i < 20; ++i) set[random_bound_key(rng, keys)] = 0;
    auto set_aut = std::make_shared<const FstSetAutomaton>(build(set));
    std::vector<std::pair<std::string, uint64_t>> in_both;
    for (const auto& [k, v] : keys) {
      if (set.count(k)) in_both.emplace_back(k, v);
    }
    EXPECT_EQ(collect(map.search(set_aut)), in_both);
  }
}

// A state of the set automaton is an optional node address. After "a" it holds the address of the
// empty final node, which is a live, matching state and must not be confused with the empty
// optional that stands for a dead one.
TEST(FstSetAutomaton, StateAtAddressZeroAcceptsNothing) {
  FstSetAutomaton set(build({{"a", 0}}));
  auto s = set.accept(set.start(), 'a');
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(*s, FST_EMPTY_FINAL_ADDRESS);
  EXPECT_TRUE(set.is_match(s));
  EXPECT_FALSE(set.accept(s, 'a').has_value());
  EXPECT_FALSE(set.can_match(set.accept(set.start(), 'b')));
  EXPECT_FALSE(set.is_match(set.start()));
}

TEST(FstUnion, MatchesTheMergedMaps) {
  std::mt19937_64 rng(11);
  for (int round = 0; round < 20; ++round) {
    const int n = 1 + static_cast<int>(rng() % 4);
    std::vector<KeyMap> inputs;
    std::vector<FstStream<FstAlwaysMatch>> streams;
    std::vector<Fst> fsts;
    for (int i = 0; i < n; ++i) {
      // The count may be 0 without the empty key, so some inputs are empty FSTs whose streams end
      // at once.
      inputs.push_back(random_keys(rng, static_cast<int>(rng() % 200), rng() % 2 == 0));
      fsts.push_back(build(inputs.back()));
      auto s = FstMap(fsts.back()).range().open_stream();
      ASSERT_TRUE(s.ok());
      streams.push_back(std::move(s).value());
    }
    // For a key, lists the input number and value of each input that holds it. The number is the
    // position in the streams vector, which the union reports as index.
    std::map<std::string, std::vector<FstIndexedValue>> expected;
    for (int i = 0; i < n; ++i) {
      for (const auto& [k, v] : inputs[i]) expected[k].push_back({static_cast<size_t>(i), v});
    }
    auto u = FstUnion<>::create(std::move(streams));
    ASSERT_TRUE(u.ok());
    auto it = expected.begin();
    while (true) {
      auto more = u->next();
      ASSERT_TRUE(more.ok());
      if (!more.value()) break;
      // Guards the dereference below in case the union yields more keys than the model has.
      ASSERT_NE(it, expected.end());
      EXPECT_EQ(std::string(u->key().begin(), u->key().end()), it->first);
      auto got = u->values();
      // The list is in heap order (smallest value first); compare as sets.
      auto want = it->second;
      auto by_index = [](const FstIndexedValue& a, const FstIndexedValue& b) { return a.index < b.index; };
      // An input contributes at most one entry per key, so the index alone gives a definite order.
      std::sort(got.begin(), got.end(), by_index);
      std::sort(want.begin(), want.end(), by_index);
      EXPECT_EQ(got, want);
      ++it;
    }
    // Reaching the end of the model proves that the union dropped no keys.
    EXPECT_EQ(it, expected.end());
    auto after = u->next();
    ASSERT_TRUE(after.ok());
    EXPECT_FALSE(after.value());
  }
}

TEST(FstUnion, OneEntryPerStreamHoldingTheKey) {
  const Fst x = build({{"k", 1}, {"m", 5}});
  const Fst y = build({{"k", 2}});
  std::vector<FstStream<FstAlwaysMatch>> streams;
  streams.push_back(FstMap(x).range().open_stream().value());
  streams.push_back(FstMap(y).range().open_stream().value());
  auto u = FstUnion<>::create(std::move(streams));
  ASSERT_TRUE(u.ok());
  ASSERT_TRUE(u->next().value());
  // Here the values rise with the stream index, so heap order and index order agree and the list
  // can be compared without sorting.
  EXPECT_EQ(u->values(), (std::vector<FstIndexedValue>{{0, 1}, {1, 2}}));
  ASSERT_TRUE(u->next().value());
  EXPECT_EQ(std::string(u->key().begin(), u->key().end()), "m");
  EXPECT_EQ(u->values(), (std::vector<FstIndexedValue>{{0, 5}}));
  EXPECT_FALSE(u->next().value());
}

}  // namespace
}  // namespace quillon
