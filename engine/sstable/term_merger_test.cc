/*
 * Checks the merge of several void tables: which keys come out, in what order, and which inputs
 * hold each with what term ordinal. Tables are built in memory, opened as dictionaries and
 * streamed into a merger, which drain empties into a comparable list. The last test damages a
 * block to check that a failing input ends the merge with an error.
 */
#include "engine/sstable/term_merger.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "engine/sstable/sstable_writer.h"
#include "engine/sstable/test_tables.h"

namespace quillon {
namespace {

using sstable_testing::slice_of;
using sstable_testing::to_str;
using sstable_testing::write_table;

// (key, [(segment, term ordinal)...]) per merged key.
using Merged = std::vector<std::pair<std::string, std::vector<std::pair<size_t, uint64_t>>>>;

// A table's position in the list becomes its segment ordinal.
TermMerger<VoidValueReader> merger_of(const std::vector<std::vector<uint8_t>>& tables) {
  std::vector<std::pair<SSTableStreamer<VoidValueReader>, size_t>> streamers;
  for (size_t i = 0; i < tables.size(); ++i) {
    auto dict = SSTableDictionary::open(slice_of(tables[i]));
    EXPECT_TRUE(dict.ok());
    streamers.emplace_back(*dict->stream<VoidValueReader>(), i);
  }
  return TermMerger<VoidValueReader>(std::move(streamers));
}

Merged drain(TermMerger<VoidValueReader>& m) {
  Merged out;
  // The loop ends alike on exhaustion and on failure, so a caller must look at status()
  // afterwards.
  while (m.advance()) {
    std::vector<std::pair<size_t, uint64_t>> who;
    for (const auto& c : m.current_streamers()) who.emplace_back(c.segment_ord, c.streamer->term_ord());
    out.emplace_back(to_str(m.key()), who);
  }
  return out;
}

TEST(TermMergerTest, MergesDistinctKeysWithTheirInputs) {
  auto m = merger_of({write_table<VoidSSTableWriter>({"a", "c"}), write_table<VoidSSTableWriter>({"b", "c"})});
  // The key c is the second term of both tables, so it comes out once with ordinal 1 from each,
  // segment 0 first.
  const Merged expected = {{"a", {{0, 0}}}, {"b", {{1, 0}}}, {"c", {{0, 1}, {1, 1}}}};
  EXPECT_EQ(drain(m), expected);
  EXPECT_TRUE(m.status().ok());
  EXPECT_FALSE(m.advance());
}

TEST(TermMergerTest, AgreesWithAMapOverManyBlocks) {
  std::vector<std::vector<std::string>> inputs(4);
  std::map<std::string, std::vector<std::pair<size_t, uint64_t>>> expected;
  uint32_t seed = 1;
  for (size_t t = 0; t < inputs.size(); ++t) {
    std::map<std::string, int> keys;
    for (int i = 0; i < 5000; ++i) {
      seed = seed * 1664525 + 1013904223;
      // The map drops repeated draws and sorts the rest in byte order, as the writer requires.
      keys[std::to_string(seed % 20000) + "-term"] = 0;
    }
    uint64_t ord = 0;
    for (const auto& [k, _] : keys) {
      inputs[t].push_back(k);
      // Tables are visited in rising t, so each key's list is already in the order the merger
      // reports.
      expected[k].emplace_back(t, ord++);
    }
  }
  std::vector<std::vector<uint8_t>> tables;
  for (const auto& keys : inputs) tables.push_back(write_table<VoidSSTableWriter>(keys));
  auto m = merger_of(tables);
  const Merged got = drain(m);
  ASSERT_TRUE(m.status().ok());
  EXPECT_EQ(got, Merged(expected.begin(), expected.end()));
}

TEST(TermMergerTest, DamagedBlockFailsTheMergeInsteadOfDroppingAnInput) {
  std::vector<std::string> many;
  for (int i = 0; i < 3000; ++i) many.push_back("key" + std::to_string(100000 + i));
  auto damaged = write_table<VoidSSTableWriter>(many);
  // The second block's length field claims more bytes than the table has.
  auto dict = SSTableDictionary::open(slice_of(damaged));
  ASSERT_TRUE(dict.ok());
  const auto second = dict->index().get_block(1);
  ASSERT_TRUE(second.has_value());
  // The length is little-endian, so the byte at offset 3 is its highest.
  damaged[second->start + 3] = 0x7F;

  // key0 sorts before all the damaged table's keys and zzz after them, so zzz is still waiting
  // when the second block fails.
  auto m = merger_of({write_table<VoidSSTableWriter>({"key0", "zzz"}), damaged});
  size_t merged = 0;
  while (m.advance()) ++merged;
  // The merge stops inside the damaged input, short of "zzz", and says why.
  EXPECT_LT(merged, many.size());
  ASSERT_FALSE(m.status().ok());
  ASSERT_NE(m.error()->io_error(), nullptr);
  EXPECT_EQ((*m.error()->io_error())->message(), "failed to read block content");
  // The error is sticky: another call must not resume with the remaining input.
  EXPECT_FALSE(m.advance());
}

}  // namespace
}  // namespace quillon
