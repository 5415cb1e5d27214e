/*
 * Builds sorted string tables in memory, opens them and checks lookups, range streams and errors
 * against expected answers. Tables of the current format come from the writers, while the
 * version-2 table is laid out byte by byte because only version 3 is written. The large cases use
 * sorted random keys, so a key's position in the vector is the ordinal the table must report.
 * Damage is made by overwriting one byte of a good table, counted from the end for the footer and
 * from the start for blocks.
 */
#include "engine/sstable/sstable_dictionary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/sstable/sstable_writer.h"
#include "engine/sstable/test_tables.h"

namespace quillon {
namespace {

using sstable_testing::MemorySink;
using sstable_testing::slice_of;
using sstable_testing::to_str;
using sstable_testing::to_vec;
using sstable_testing::write_table;

SSTableDictionary open_table(const std::vector<uint8_t>& bytes) {
  auto d = SSTableDictionary::open(slice_of(bytes));
  EXPECT_TRUE(d.ok()) << (d.ok() ? "" : d.error().to_string());
  return std::move(d).value();
}

// Any error without an I/O error inside comes back in angle brackets, so a comparison with an
// expected I/O message fails and prints what was found.
std::string io_message(const QuillonError& e) {
  return e.io_error() && *e.io_error() ? (*e.io_error())->message() : "<" + e.to_string() + ">";
}

struct Entry {
  std::string key;
  uint64_t ord;
};

// Drains the streamer, copying each key because key() is only a view. advance() also returns false
// on a read error, so the check on error() is what tells a finished range from a broken one.
std::vector<Entry> collect(SSTableStreamer<VoidValueReader> s) {
  std::vector<Entry> out;
  while (s.advance()) out.push_back({to_str(s.key()), s.term_ord()});
  EXPECT_FALSE(s.error().has_value());
  return out;
}

bool operator==(const Entry& a, const Entry& b) { return a.key == b.key && a.ord == b.ord; }

TEST(SSTableDictionaryTest, EmptyTable) {
  const auto dict = open_table(write_table<VoidSSTableWriter>({}));
  EXPECT_EQ(dict.num_terms(), 0u);
  EXPECT_TRUE(std::holds_alternative<SingleBlockIndex>(dict.index().variant()));
  EXPECT_TRUE(collect(*dict.stream<VoidValueReader>()).empty());
  // With fewer than two blocks the index sends every key to block 0. Its reader ends at once with
  // count 0, so the answer is ordinal 0, not 2^64 - 1.
  EXPECT_EQ(*dict.term_ord("anything"), (TermOrdinal{false, 0}));
}

TEST(SSTableDictionaryTest, TermOrdInASingleBlock) {
  const auto dict = open_table(write_table<VoidSSTableWriter>({"apple", "apricot", "banana"}));
  struct Case {
    const char* key;
    TermOrdinal expected;
  };
  // For "apz", apple shares two bytes and is smaller, so matched is 2 and count 1; apricot keeps
  // those 2 bytes and 'r' < 'z', so count is 2; banana keeps 0, fewer than matched, and the scan
  // stops with {false, 2}. "cherry" runs off the end of the block and gets 3. The empty key stops
  // at apple, whose length is not 0, so it is absent.
  const Case cases[] = {{"apricot", {true, 1}}, {"apple", {true, 0}}, {"app", {false, 0}},
                        {"apz", {false, 2}},    {"cherry", {false, 3}}, {"", {false, 0}},
                        {"banana", {true, 2}},  {"apples", {false, 1}}};
  for (const Case& c : cases) {
    auto r = dict.term_ord(c.key);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, c.expected) << c.key;
  }
}

TEST(SSTableDictionaryTest, StreamerBounds) {
  const auto dict = open_table(write_table<VoidSSTableWriter>({"a", "b", "c"}));
  auto range = [&](KeyBound lo, KeyBound hi) { return collect(*dict.stream_range<VoidValueReader>(lo, hi)); };
  // Keys skipped by the lower bound still advance the streamer's ordinal, so "b" keeps 1 although
  // it is the first key returned.
  EXPECT_EQ(range(KeyBound::included("b"), KeyBound::unbounded()), (std::vector<Entry>{{"b", 1}, {"c", 2}}));
  EXPECT_EQ(range(KeyBound::excluded("b"), KeyBound::unbounded()), (std::vector<Entry>{{"c", 2}}));
  EXPECT_EQ(range(KeyBound::unbounded(), KeyBound::excluded("c")), (std::vector<Entry>{{"a", 0}, {"b", 1}}));
  EXPECT_EQ(range(KeyBound::unbounded(), KeyBound::included("b")), (std::vector<Entry>{{"a", 0}, {"b", 1}}));
  EXPECT_EQ(range(KeyBound::included("bb"), KeyBound::included("z")), (std::vector<Entry>{{"c", 2}}));
}

TEST(SSTableDictionaryTest, RangeValuesStream) {
  MemorySink sink;
  RangeSSTableWriter w(sink.write_ptr());
  ASSERT_TRUE(w.insert("a", {0, 10}).ok());
  ASSERT_TRUE(w.insert("b", {10, 25}).ok());
  ASSERT_TRUE(std::move(w).finish().ok());
  const auto dict = open_table(*sink.bytes);
  auto s = *dict.stream<RangeValueReader>();
  ASSERT_TRUE(s.advance());
  EXPECT_EQ(s.value(), (RangeValue{0, 10}));
  ASSERT_TRUE(s.advance());
  EXPECT_EQ(to_str(s.key()), "b");
  EXPECT_EQ(s.value(), (RangeValue{10, 25}));
  EXPECT_FALSE(s.advance());
  // term_ord defaults to VoidValueReader, so a table with range values must name its own reader
  // even when only a key is looked up.
  EXPECT_EQ(*dict.term_ord<RangeValueReader>("b"), (TermOrdinal{true, 1}));
}

TEST(SSTableDictionaryTest, FooterErrors) {
  auto table = write_table<VoidSSTableWriter>({"a"});
  {
    auto r = SSTableDictionary::open(slice_of({1, 2, 3}));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(io_message(r.error()), "failed to fill whole buffer");
  }
  for (const uint8_t version : {uint8_t{1}, uint8_t{4}}) {
    auto bytes = table;
    // The footer holds the index offset, the term count and the version, low byte first, starting
    // 20, 12 and 4 bytes from the end.
    bytes[bytes.size() - 4] = version;
    auto r = SSTableDictionary::open(slice_of(bytes));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(io_message(r.error()),
              "Unsupported sstable version, expected one of [2, 3], found " + std::to_string(version));
    EXPECT_EQ((*r.error().io_error())->kind(), IoErrorKind::kOther);
  }
  {
    auto bytes = table;
    bytes[bytes.size() - 20] = 200;  // index offset past the table
    auto r = SSTableDictionary::open(slice_of(bytes));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(io_message(r.error()), "SSTable corruption");
  }
  {
    auto bytes = table;
    // L lies just before the footer, so its low byte is 28 from the end. A one-block table has no
    // bytes in front of L that could make up 77.
    bytes[bytes.size() - 28] = 77;  // an FST length with no FST
    auto r = SSTableDictionary::open(slice_of(bytes));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(io_message(r.error()), "SSTable corruption");
    EXPECT_EQ((*r.error().io_error())->kind(), IoErrorKind::kInvalidData);
  }
}

// Returns n distinct keys of 1 to 24 bytes in ascending order, the same for the same seed.
// std::string compares bytes as unsigned, so 0xff sorts last, as in the table; it can also lead
// shortest_separator into the bytes it has to step over.
std::vector<std::string> random_keys(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::set<std::string> keys;
  const std::string alphabet = "abcdefgh\xff";
  while (keys.size() < n) {
    std::string k;
    const size_t len = 1 + rng() % 24;
    for (size_t i = 0; i < len; ++i) k.push_back(alphabet[rng() % alphabet.size()]);
    keys.insert(k);
  }
  return {keys.begin(), keys.end()};
}

TEST(SSTableDictionaryTest, ManyBlocksMatchASortedList) {
  const auto keys = random_keys(20000, 11);
  const auto dict = open_table(write_table<VoidSSTableWriter>(keys));
  ASSERT_TRUE(std::holds_alternative<SSTableIndexV3>(dict.index().variant()));
  EXPECT_EQ(dict.num_terms(), keys.size());

  std::vector<Entry> all;
  for (size_t i = 0; i < keys.size(); ++i) all.push_back({keys[i], i});
  EXPECT_EQ(collect(*dict.stream<VoidValueReader>()), all);

  std::mt19937 rng(5);
  for (int round = 0; round < 200; ++round) {
    const auto probe = random_keys(2, static_cast<uint32_t>(1000 + round));
    const std::string& lo = probe[0];
    const std::string& hi = probe[1];
    const bool lo_incl = rng() % 2;
    const bool hi_incl = rng() % 2;
    std::vector<Entry> expected;
    for (size_t i = 0; i < keys.size(); ++i) {
      if (lo_incl ? keys[i] < lo : keys[i] <= lo) continue;
      if (hi_incl ? keys[i] > hi : keys[i] >= hi) continue;
      expected.push_back({keys[i], i});
    }
    auto got = collect(*dict.stream_range<VoidValueReader>(lo_incl ? KeyBound::included(lo) : KeyBound::excluded(lo),
                                                           hi_incl ? KeyBound::included(hi) : KeyBound::excluded(hi)));
    ASSERT_EQ(got, expected) << round;

    // With a limit the streamer reads fewer blocks, but never loses one of
    // the first `limit` keys of the range.
    const uint64_t limit = rng() % 3000;
    auto limited = collect(*dict.block_range_for_key_range<VoidValueReader>(
        KeyBound::included(lo), KeyBound::unbounded(), limit));
    std::vector<Entry> from_lo;
    for (size_t i = 0; i < keys.size(); ++i) {
      if (keys[i] >= lo) from_lo.push_back({keys[i], i});
    }
    // Whole blocks are read, so the result may be longer than `limit` and only its minimum size is
    // checked. It must then be a prefix of the keys from lo on.
    ASSERT_LE(std::min<size_t>(limit, from_lo.size()), limited.size());
    ASSERT_TRUE(std::equal(limited.begin(), limited.end(), from_lo.begin())) << round;
  }

  for (size_t i = 0; i < keys.size(); i += 7) ASSERT_EQ(*dict.term_ord(keys[i]), (TermOrdinal{true, i}));
  for (const auto& probe : random_keys(500, 99)) {
    // The first key >= probe is at the ordinal term_ord must report, whether or not the probe is
    // present. Above the last key there is none: the last block keeps its last key as block key,
    // so the index finds no block and the answer is 2^64 - 1.
    const auto it = std::lower_bound(keys.begin(), keys.end(), probe);
    const bool present = it != keys.end() && *it == probe;
    const auto got = *dict.term_ord(probe);
    if (it == keys.end()) {
      EXPECT_EQ(got, (TermOrdinal{false, UINT64_MAX}));
    } else {
      EXPECT_EQ(got, (TermOrdinal{present, static_cast<uint64_t>(it - keys.begin())})) << probe;
    }
  }
  EXPECT_EQ(*dict.term_ord(keys.back() + "x"), (TermOrdinal{false, UINT64_MAX}));
}

// A version-2 table: data blocks {a, b} and {c, d}, an index block holding
// their addresses under the keys b and d.
std::vector<uint8_t> version2_table() {
  // A block opens with a four-byte length that counts the byte after it and the payload: 5 = 1 +
  // 4. In an entry's first byte the low half is the number of bytes kept from the previous key and
  // the high half the number added, so 0x10 'a' keeps none and adds one. With the end marker the
  // index starts at offset 22.
  std::vector<uint8_t> t = {0x05, 0, 0, 0, 0, 0x10, 'a', 0x10, 'b',   // [0, 9)
                            0x05, 0, 0, 0, 0, 0x10, 'c', 0x10, 'd',   // [9, 18)
                            0, 0, 0, 0};
  const uint64_t index_offset = t.size();
  // The payload starts with the number of addresses, 2, and ends with the block keys as ordinary
  // entries. The second address must decode to start 9, end 18, first ordinal 2.
  const std::vector<uint8_t> index_payload = {0x02, 0x00, 0x09, 0x00, 0x09, 0x02, 0x10, 'b', 0x10, 'd'};
  t.insert(t.end(), {static_cast<uint8_t>(index_payload.size() + 1), 0, 0, 0, 0});
  t.insert(t.end(), index_payload.begin(), index_payload.end());
  for (int i = 0; i < 8; ++i) t.push_back(static_cast<uint8_t>(index_offset >> (8 * i)));
  t.insert(t.end(), {4, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0});
  return t;
}

TEST(SSTableDictionaryTest, ReadsVersionTwo) {
  const auto dict = open_table(version2_table());
  ASSERT_TRUE(std::holds_alternative<SSTableIndexV2>(dict.index().variant()));
  EXPECT_EQ(dict.index().get_block(1), (BlockAddr{9, 18, 2}));
  EXPECT_EQ(*dict.index().locate_with_key(to_vec("bb")), 1u);
  EXPECT_EQ(dict.index().locate_with_ord(3), 1u);
  EXPECT_EQ(*dict.term_ord("c"), (TermOrdinal{true, 2}));
  EXPECT_EQ(*dict.term_ord("e"), (TermOrdinal{false, UINT64_MAX}));
  EXPECT_EQ(collect(*dict.stream_range<VoidValueReader>(KeyBound::excluded("b"), KeyBound::unbounded())),
            (std::vector<Entry>{{"c", 2}, {"d", 3}}));

  auto damaged = version2_table();
  // The index offset 22 plus the five bytes in front of the payload gives 27, the place of the
  // address count.
  damaged[27] = 0x09;  // the index block claims nine addresses
  auto r = SSTableDictionary::open(slice_of(damaged));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(io_message(r.error()), "SSTable corruption");
}

TEST(SSTableDictionaryTest, OrdToTerm) {
  auto term_of = [](const SSTableDictionary& dict, uint64_t ord) -> std::optional<std::string> {
    // The buffer starts filled so that the check below can show that a false result leaves it
    // alone.
    std::vector<uint8_t> out = to_vec("untouched");
    auto r = dict.ord_to_term(ord, out);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string());
    if (!r.ok()) return "<error>";
    if (!*r) {
      EXPECT_EQ(to_str(out), "untouched");
      return std::nullopt;
    }
    return to_str(out);
  };

  // Many blocks (block index of version 3): every ordinal, both ends of each
  // block included, and the first ordinal past the end.
  const auto keys = random_keys(20000, 23);
  const auto dict = open_table(write_table<VoidSSTableWriter>(keys));
  ASSERT_TRUE(std::holds_alternative<SSTableIndexV3>(dict.index().variant()));
  for (size_t i = 0; i < keys.size(); ++i) ASSERT_EQ(term_of(dict, i), keys[i]) << i;
  EXPECT_EQ(term_of(dict, keys.size()), std::nullopt);
  EXPECT_EQ(term_of(dict, UINT64_MAX), std::nullopt);

  const auto v2 = open_table(version2_table());
  const char* v2_keys[] = {"a", "b", "c", "d"};
  for (uint64_t i = 0; i < 4; ++i) EXPECT_EQ(term_of(v2, i), v2_keys[i]);
  EXPECT_EQ(term_of(v2, 4), std::nullopt);

  EXPECT_EQ(term_of(open_table(write_table<VoidSSTableWriter>({})), 0), std::nullopt);
  const auto single = open_table(write_table<VoidSSTableWriter>({"x", "y"}));
  EXPECT_EQ(term_of(single, 1), "y");

  // A footer promising five keys over a block of three.
  auto table = write_table<VoidSSTableWriter>({"abc", "abd", "abe"});
  // This is the low byte of the term count. Ordinal 2 is really in the block and still reads as
  // abe; ordinal 4 is below the promised 5, but the block ends after three keys, which must be
  // reported as damage.
  table[table.size() - 12] = 5;
  const auto damaged = open_table(table);
  std::vector<uint8_t> out;
  EXPECT_EQ(*damaged.ord_to_term(2, out), true);
  EXPECT_EQ(to_str(out), "abe");
  auto r = damaged.ord_to_term(4, out);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), QuillonError::Kind::kDataCorruption);
}

TEST(SSTableStreamerTest, DamagedBlockIsAStickyErrorNotTheEnd) {
  auto table = write_table<VoidSSTableWriter>({"abc", "abd", "abe"});
  // Five bytes open the block, so this is the first entry's own byte, and there is no previous key
  // to keep bytes from. Opening still succeeds because it does not read the data blocks.
  table[5] = 0x0F;  // first entry keeps 15 bytes of nothing
  const auto dict = open_table(table);
  auto s = *dict.stream<VoidValueReader>();
  EXPECT_FALSE(s.advance());
  ASSERT_TRUE(s.error().has_value());
  EXPECT_EQ(s.error()->kind(), QuillonError::Kind::kDataCorruption);
  // The streamer is already done, so this call returns without reading and the first error stays
  // in place.
  EXPECT_FALSE(s.advance());
  EXPECT_FALSE(s.status().ok());
  EXPECT_FALSE(dict.term_ord("abd").ok());
}

}  // namespace
}  // namespace quillon
