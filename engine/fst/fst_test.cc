/*
 * Pins the byte layout of the FST format and checks that reading it gives the right answers, on
 * intact and on damaged bytes. The layout tests build small key sets and compare the output with
 * hand-written bytes or offsets: a 16-byte header, the nodes, then the key count and the root
 * address in 8 bytes each. A node is addressed by its last byte, the state byte, and its other
 * fields lie below it. The later tests flip random bytes and compare Fst::find() with a separate
 * walk over decoded nodes.
 */
#include "engine/fst/fst.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/common/testing/test_util.h"
#include "engine/fst/fst_builder.h"
#include "engine/fst/fst_stream.h"

namespace quillon {
namespace {

using testing_util::panic_message;

// Returns the raw encoded bytes rather than an opened Fst, so tests can inspect or change them
// first. The pairs are inserted in the order given, so callers list them in ascending key order.
std::vector<uint8_t> build(const std::vector<std::pair<std::string, uint64_t>>& pairs) {
  auto b = FstMemoryBuilder::create({});
  EXPECT_TRUE(b.ok());
  for (const auto& [k, v] : pairs) EXPECT_TRUE(b->insert(k, v).ok()) << k;
  auto out = std::move(b.value()).finish();
  EXPECT_TRUE(out.ok());
  return std::move(out).value();
}

Fst open_fst(std::vector<uint8_t> bytes) {
  auto fst = Fst::open(OwnedBytes::from_vec(std::move(bytes)));
  EXPECT_TRUE(fst.ok()) << (fst.ok() ? "" : fst.error().to_string());
  return std::move(fst).value();
}

std::vector<uint8_t> le64(uint64_t v) {
  std::vector<uint8_t> out(8);
  std::memcpy(out.data(), &v, 8);
  return out;
}

std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Gives the value, or nullopt for an absent key. An error from the lookup fails the test instead
// of passing for absence.
std::optional<uint64_t> lookup(const Fst& fst, std::string_view key) {
  auto r = FstMap(fst).get(key);
  EXPECT_TRUE(r.ok());
  return r.value();
}

// The size is 16 header bytes, a 3-byte root node and 16 bytes of count and root address. The
// root's state byte is the last of the three, at 16 + 3 - 1 = 18, which is the stored root
// address.
TEST(FstFormat, EmptyFstIs35Bytes) {
  const auto bytes = build({});
  const auto expected = concat({le64(2), le64(0), {0x00, 0x00, 0x00}, le64(0), le64(18)});
  EXPECT_EQ(bytes, expected);
  const Fst fst = open_fst(bytes);
  EXPECT_EQ(fst.len(), 0u);
  EXPECT_EQ(fst.root_address(), 18u);
  EXPECT_FALSE(lookup(fst, "").has_value());
  EXPECT_FALSE(lookup(fst, "a").has_value());
}

// The empty final node is never written; address 0 stands for it. The file is therefore four
// 8-byte words with no node bytes between header and tail.
TEST(FstFormat, EmptyKeyWithValueZeroIs32BytesWithRootZero) {
  const auto bytes = build({{"", 0}});
  EXPECT_EQ(bytes, concat({le64(2), le64(0), le64(1), le64(0)}));
  const Fst fst = open_fst(bytes);
  EXPECT_EQ(lookup(fst, ""), 0u);
  EXPECT_FALSE(lookup(fst, "a").has_value());

  // Root address 0 is only valid for exactly 32 bytes.
  auto longer = concat({le64(2), le64(0), {0x00}, le64(1), le64(0)});
  auto r = Fst::open(OwnedBytes::from_vec(longer));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), FstError::Kind::kNotAnFst);
}

TEST(FstFormat, EmptyKeyWithValueIsFinalRootWithoutTransitions) {
  const auto bytes = build({{"", 0x1234}});
  // [value in O = 2 bytes] [pack sizes 0x02] [count 0] [state 0x40]
  EXPECT_EQ(bytes, concat({le64(2), le64(0), {0x34, 0x12, 0x02, 0x00, 0x40}, le64(1), le64(20)}));
  EXPECT_EQ(lookup(open_fst(bytes), ""), 0x1234u);
}

// The expected bytes hold the deepest node first and the root last. For "xt" the lower node takes
// delta 0x00, sizes 0x10 and state 0x81, which is the single marker 0x80 plus index 1. The root is
// the one byte 0xC0 + 42 = 0xEA, since its target is the node just before it and its output is 0.
// That byte sits at 16 + 4 - 1 = 19.
TEST(FstFormat, OneTransitionNodesUseCommonInputIndex) {
  // "xt": the node under 'x' is single (its target is the empty final node,
  // not the node written before), 't' is common index 1; the root is chained
  // with 'x' = index 42.
  EXPECT_EQ(build({{"xt", 0}}), concat({le64(2), le64(0), {0x00, 0x10, 0x81, 0xEA}, le64(1), le64(19)}));
  // 0x00 and 0xFF have no index: stored explicitly below the state byte.
  const std::string key("\x00\xff", 2);
  const auto bytes = build({{key, 0}});
  EXPECT_EQ(bytes, concat({le64(2), le64(0), {0x00, 0x10, 0xFF, 0x80, 0x00, 0xC0}, le64(1), le64(21)}));
  const Fst fst = open_fst(bytes);
  EXPECT_EQ(lookup(fst, key), 0u);
  auto root = fst.root();
  ASSERT_TRUE(root.ok());
  EXPECT_EQ(root->kind(), FstNodeKind::kChained);
  EXPECT_EQ(root->transition(0).input, 0x00);
}

// Makes the n keys "\x00", "\x01" and so on, all with value 0, in ascending byte order. They give
// a root with n transitions that all lead to the empty final node; n may be at most 256 before
// bytes repeat.
std::vector<std::pair<std::string, uint64_t>> single_byte_keys(int n) {
  std::vector<std::pair<std::string, uint64_t>> keys;
  for (int i = 0; i < n; ++i) keys.push_back({std::string(1, static_cast<char>(i)), 0});
  return keys;
}

TEST(FstFormat, IndexTableFrom33Transitions) {
  // 32 transitions: deltas, inputs, pack sizes, state 32.
  const auto b32 = build(single_byte_keys(32));
  // 16 header bytes, 32 one-byte deltas, 32 inputs, the sizes byte, the state byte and a 16-byte
  // tail make 98.
  ASSERT_EQ(b32.size(), 16u + 32 + 32 + 1 + 1 + 16);
  EXPECT_EQ(b32[16 + 64], 0x10);
  EXPECT_EQ(b32[16 + 64 + 1], 32);
  // 33 transitions: the 256-byte index table sits between inputs and sizes.
  const auto b33 = build(single_byte_keys(33));
  ASSERT_EQ(b33.size(), 16u + 33 + 33 + 256 + 1 + 1 + 16);
  for (int i = 0; i < 33; ++i) EXPECT_EQ(b33[16 + 33 + i], 32 - i);  // inputs, transition 0 last
  const size_t table = 16 + 66;
  // The table maps an input byte to its transition number, and 0xFF marks a byte without a
  // transition.
  for (int b = 0; b < 256; ++b) EXPECT_EQ(b33[table + b], b < 33 ? b : 0xFF) << b;
  EXPECT_EQ(b33[table + 256], 0x10);
  EXPECT_EQ(b33[table + 257], 33);

  for (const auto* bytes : {&b32, &b33}) {
    const Fst fst = open_fst(*bytes);
    auto root = fst.root();
    ASSERT_TRUE(root.ok());
    EXPECT_EQ(root->has_index_table(), bytes == &b33);
    const int n = bytes == &b33 ? 33 : 32;
    // Tries all 256 bytes, so bytes that have no transition are checked along with those that do.
    for (int i = 0; i < 256; ++i) {
      EXPECT_EQ(lookup(fst, std::string(1, static_cast<char>(i))).has_value(), i < n) << i;
    }
  }
}

// Up to 63 transitions fit into the low six bits of the state byte. From 64 on those bits are 0
// and a count byte lies just below. 256 does not fit into a byte and is written as 1, which is
// free because a real count of 1 fits into the state byte.
TEST(FstFormat, TransitionCountEncoding) {
  struct Case {
    int n;
    bool count_byte;
    uint8_t count;
    uint8_t state;
  };
  for (const Case c : {Case{63, false, 0, 63}, Case{64, true, 64, 0}, Case{256, true, 1, 0}}) {
    const auto bytes = build(single_byte_keys(c.n));
    // The tail takes the last 16 bytes, so the root's state byte is the one before it.
    const size_t state_at = bytes.size() - 17;
    EXPECT_EQ(bytes[state_at], c.state) << c.n;
    if (c.count_byte) {
      EXPECT_EQ(bytes[state_at - 1], c.count) << c.n;
    }
    const Fst fst = open_fst(bytes);
    auto root = fst.root();
    ASSERT_TRUE(root.ok());
    EXPECT_EQ(root->transition_count(), static_cast<uint32_t>(c.n));
    EXPECT_EQ(lookup(fst, std::string(1, static_cast<char>(c.n - 1))), 0u);
  }
}

TEST(FstFormat, VersionOneHasNoIndexTable) {
  // Rewrite the 40-transition root of a version-2 FST without its table.
  auto v2 = build(single_byte_keys(40));
  // The root is the only node: 16 header bytes, then 40 deltas and 40 inputs, so the table starts
  // at 96.
  const size_t table = 16 + 80;
  std::vector<uint8_t> v1(v2.begin(), v2.begin() + table);
  // Skips the 256 table bytes and keeps the sizes and state bytes, leaving the old tail behind.
  v1.insert(v1.end(), v2.begin() + table + 256, v2.end() - 16);
  // The root has moved down by 256, so its address is taken from the shortened buffer, before the
  // tail is appended: 98 bytes give address 97.
  const auto tail = concat({le64(40), le64(v1.size() - 1)});
  v1.insert(v1.end(), tail.begin(), tail.end());
  const auto version = le64(1);
  std::copy(version.begin(), version.end(), v1.begin());
  const Fst fst = open_fst(v1);
  EXPECT_EQ(fst.version(), 1u);
  auto root = fst.root();
  ASSERT_TRUE(root.ok());
  EXPECT_FALSE(root->has_index_table());
  for (int i = 0; i < 256; ++i) EXPECT_EQ(lookup(fst, std::string(1, static_cast<char>(i))).has_value(), i < 40);
}

TEST(FstFormat, OpenRefusesWithTexts) {
  // 31 bytes is one less than the smallest valid FST, the 32-byte one with only the empty key.
  auto short_buf = Fst::open(OwnedBytes::from_vec(std::vector<uint8_t>(31, 0)));
  ASSERT_FALSE(short_buf.ok());
  const std::string not_an_fst =
      "Error opening FST: An unknown error occurred. This usually means you're trying\n"
      "to read data that isn't actually an encoded FST.";
  EXPECT_EQ(not_an_fst.size(), 127u);
  EXPECT_EQ(short_buf.error().to_string(), not_an_fst);

  // These are the nearest versions on either side of the accepted ones, 1 and 2.
  for (uint64_t version : {0u, 3u}) {
    auto bytes = build({{"a", 1}});
    const auto v = le64(version);
    std::copy(v.begin(), v.end(), bytes.begin());
    auto r = Fst::open(OwnedBytes::from_vec(bytes));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), FstError::Kind::kBadVersion);
    const std::string text = r.error().to_string();
    // Searching backwards from position 0 can only match at the start, so this is a starts-with
    // test.
    EXPECT_EQ(text.rfind("Error opening FST: expected API version 2, got API version " + std::to_string(version) +
                             ".\n",
                         0),
              0u)
        << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
  }
}

// Both keys begin with 'a', so the root has a single transition, number 0, and number 1 is the
// first one out of range.
TEST(FstFormat, TransitionNumberBeyondCountPanics) {
  const Fst fst = open_fst(build({{"ab", 1}, {"ac", 2}}));
  auto root = fst.root();
  ASSERT_TRUE(root.ok());
  EXPECT_EQ(panic_message([&] { (void)root->transition(1); }), "assertion failed: i < node.ntrans");
}

TEST(FstFormat, ReadingDoesNotDependOnWhereTheBytesLie) {
  std::vector<std::pair<std::string, uint64_t>> keys = {{"apple", 3}, {"apply", 9}, {"banana", 1}, {"band", 77}};
  const auto bytes = build(keys);
  // Seven bytes of padding put the FST at an odd offset, so its 8-byte words do not start on their
  // natural alignment.
  std::vector<uint8_t> shifted(bytes.size() + 7);
  std::copy(bytes.begin(), bytes.end(), shifted.begin() + 7);
  auto elsewhere = OwnedBytes::from_vec(shifted).slice(7, 7 + bytes.size());
  auto fst = Fst::open(elsewhere);
  ASSERT_TRUE(fst.ok());
  for (const auto& [k, v] : keys) EXPECT_EQ(lookup(fst.value(), k), v);
}

// Damaged bytes must give errors or wrong answers, never reads outside the
// FST (run under AddressSanitizer).
TEST(FstFormat, DamagedBytesNeverReadOutOfBounds) {
  std::mt19937_64 rng(7);
  std::vector<std::pair<std::string, uint64_t>> keys;
  std::map<std::string, uint64_t> sorted;
  for (int i = 0; i < 300; ++i) {
    std::string k;
    const int len = 1 + static_cast<int>(rng() % 6);
    for (int j = 0; j < len; ++j) k.push_back(static_cast<char>("abcz\x01\xfe"[rng() % 6]));
    sorted[k] = rng() % 1000;
  }
  // Forty more first bytes push the root past 32 transitions, so the random damage can also hit an
  // index table.
  for (int i = 0; i < 40; ++i) sorted[std::string(1, static_cast<char>(0x30 + i))] = i;
  keys.assign(sorted.begin(), sorted.end());
  const auto good = build(keys);
  for (int round = 0; round < 400; ++round) {
    auto bytes = good;
    const int flips = 1 + static_cast<int>(rng() % 4);
    // Leaves the 16 header bytes alone so the version stays readable, but may hit the count and
    // root address. The mask is between 1 and 255, so a single flip always changes its byte.
    for (int f = 0; f < flips; ++f) bytes[16 + rng() % (bytes.size() - 16)] ^= static_cast<uint8_t>(1 + rng() % 255);
    // Copy into an exactly sized heap block so any overrun is caught.
    auto fst = Fst::open(OwnedBytes::from_vec(bytes));
    // Damage to the tail can make open() refuse the bytes, which is an acceptable outcome here.
    if (!fst.ok()) continue;
    FstMap map(fst.value());
    for (const auto& [k, v] : keys) (void)map.get(k);
    auto stream = map.range().open_stream();
    if (!stream.ok()) continue;
    // Damaged transitions can lead to far more paths than there were keys, so the walk is cut off
    // at a fixed number of items.
    for (int n = 0; n < 5000; ++n) {
      auto item = stream->next();
      if (!item.ok() || !item.value()) break;
    }
  }
}

// The node walk find() stands in for: decode every node on the key's path
// with node(), follow the transitions, check the last node's final flag.
Result<std::optional<uint64_t>> walk_with_nodes(const Fst& fst, std::string_view key) {
  QUILLON_TRY_ASSIGN(FstNode node, fst.node(fst.root_address()));
  uint64_t sum = 0;
  for (char c : key) {
    const auto i = node.find_input(static_cast<uint8_t>(c));
    if (!i) return std::optional<uint64_t>();
    const FstTransition t = node.transition(*i);
    // A key's value is spread over its path: the sum of the transition outputs plus the final
    // output of the last node.
    sum += t.output;
    QUILLON_TRY_ASSIGN(node, fst.node(t.target));
  }
  if (!node.is_final()) return std::optional<uint64_t>();
  return std::optional<uint64_t>(sum + node.final_output());
}

// find() answers what the node walk answers, on intact FSTs of both
// versions (index tables or not) and on damaged ones, for keys, their
// prefixes and extensions and keys absent altogether.
TEST(FstFormat, FindAgreesWithTheNodeWalk) {
  std::mt19937_64 rng(11);
  std::map<std::string, uint64_t> sorted;
  for (int i = 0; i < 400; ++i) {
    std::string k;
    const int len = static_cast<int>(rng() % 7);
    for (int j = 0; j < len; ++j) k.push_back(static_cast<char>("abcz\x01\xfe"[rng() % 6]));
    sorted[k] = rng() % 3 == 0 ? rng() : rng() % 1000;
  }
  // A node of more than 32 transitions: an index table in version 2.
  for (int i = 0; i < 40; ++i) sorted["m" + std::string(1, static_cast<char>(0x30 + i))] = i;
  const std::vector<std::pair<std::string, uint64_t>> keys(sorted.begin(), sorted.end());
  std::vector<std::string> probes;
  for (const auto& [k, v] : keys) {
    probes.push_back(k);
    probes.push_back(k + "a");
    if (!k.empty()) probes.push_back(k.substr(0, k.size() - 1));
  }
  // Eight bytes are longer than any stored key, which has at most seven.
  probes.push_back("zzzzzzzz");
  // The 'm' node exists and has transitions for 0x30 to 0x57, but none for 0x7f, so this probe
  // fails inside the node with the index table.
  probes.push_back("m\x7f");
  const auto good = build(keys);
  // The same bytes read as version 1, where the node with the index table
  // is misread: wrong answers, never reads outside the FST.
  std::vector<uint8_t> version1 = good;
  version1[0] = 1;
  for (int round = 0; round < 600; ++round) {
    auto bytes = round % 3 == 2 ? version1 : good;
    // Rounds 0 and 1 are undamaged and both read the version 2 bytes. The comparison with the map
    // at the end of the loop relies on this, because version 1 bytes first appear in round 2 and
    // would give wrong answers even without flips.
    const int flips = round < 2 ? 0 : 1 + static_cast<int>(rng() % 4);
    // Subtracting 32 spares the tail as well as the header, so open() must succeed in every round
    // and damage shows up only while nodes are read.
    for (int f = 0; f < flips; ++f) bytes[16 + rng() % (bytes.size() - 32)] ^= static_cast<uint8_t>(1 + rng() % 255);
    auto fst = Fst::open(OwnedBytes::from_vec(bytes));
    ASSERT_TRUE(fst.ok());
    for (const std::string& probe : probes) {
      const auto expected = walk_with_nodes(fst.value(), probe);
      uint64_t value = 0;
      const Fst::Lookup got =
          fst->find(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(probe.data()), probe.size()), &value);
      // When the walk meets a node it cannot decode, find() has to report damage too, and not a
      // plain absence.
      if (!expected.ok()) {
        EXPECT_EQ(got, Fst::Lookup::kDamaged) << round << " " << ::testing::PrintToString(probe);
        continue;
      }
      if (expected.value()) {
        ASSERT_EQ(got, Fst::Lookup::kFound) << round << " " << ::testing::PrintToString(probe);
        EXPECT_EQ(value, *expected.value());
      } else {
        EXPECT_EQ(got, Fst::Lookup::kAbsent) << round << " " << ::testing::PrintToString(probe);
      }
      // Only intact bytes can be held to the real contents; damaged ones merely have to give the
      // same answer both ways.
      if (flips == 0) {
        const auto it = sorted.find(probe);
        EXPECT_EQ(expected.value(), it == sorted.end() ? std::nullopt : std::optional<uint64_t>(it->second));
      }
    }
  }
}

}  // namespace
}  // namespace quillon
