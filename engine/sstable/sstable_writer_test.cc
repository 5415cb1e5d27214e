/*
 * Pins the table format byte by byte and checks when blocks are cut, when payloads are compressed
 * and how misordered keys are reported. Tables are written into memory and either compared with
 * literal bytes or opened again as a dictionary. Pseudo-random keys from fixed seeds keep the
 * sizes predictable where compression would otherwise hide them.
 */
#include "engine/sstable/sstable_writer.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "engine/common/testing/test_util.h"
#include "engine/sstable/sstable_dictionary.h"
#include "engine/sstable/test_tables.h"

namespace quillon {
namespace {

using sstable_testing::MemorySink;
using sstable_testing::slice_of;
using sstable_testing::write_table;
using testing_util::panic_message;

uint32_t u32_at(const std::vector<uint8_t>& b, size_t at) {
  // The top byte is widened to unsigned before the shift, since a value of 80 or more shifted by
  // 24 does not fit a signed int.
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}
uint64_t u64_at(const std::vector<uint8_t>& b, size_t at) {
  return u32_at(b, at) | static_cast<uint64_t>(u32_at(b, at + 4)) << 32;
}

TEST(SSTableWriterTest, VoidTableOfTwoKeysHasTheDocumentedBytes) {
  // The block length 7 counts the flag byte and six entry bytes. 30 means keep 0, add 3; 12 means
  // keep the shared ab and add one byte, 64.
  const std::vector<uint8_t> expected = {
      0x07, 0x00, 0x00, 0x00, 0x00, 0x30, 0x61, 0x62, 0x63, 0x12, 0x64,  // block
      0x00, 0x00, 0x00, 0x00,                                            // end marker
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,                    // index: L = 0
      0x0F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,                    // index offset
      0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,                    // terms
      0x03, 0x00, 0x00, 0x00};                                           // version
  EXPECT_EQ(write_table<VoidSSTableWriter>({"abc", "abd"}), expected);
}

TEST(SSTableWriterTest, RangeTableWritesValuesBeforeKeys) {
  MemorySink sink;
  RangeSSTableWriter w(sink.write_ptr());
  ASSERT_TRUE(w.insert("a", {0, 10}).ok());
  ASSERT_TRUE(w.insert("b", {10, 25}).ok());
  ASSERT_TRUE(std::move(w).finish().ok());
  // 00 0A 0F are the start 0 and the lengths 10 and 15 of the two adjoining ranges. The keys
  // follow as 10 61 and 10 62.
  const std::vector<uint8_t> block = {0x09, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x0A, 0x0F, 0x10, 0x61, 0x10, 0x62};
  ASSERT_GE(sink.bytes->size(), block.size());
  EXPECT_EQ(std::vector<uint8_t>(sink.bytes->begin(), sink.bytes->begin() + block.size()), block);
  EXPECT_EQ(u64_at(*sink.bytes, sink.bytes->size() - 20), block.size() + 4);
}

TEST(SSTableWriterTest, EmptyTableIs32Bytes) {
  // With no keys, finish cuts no block, so the marker comes first and the index offset is 4.
  const std::vector<uint8_t> expected = {0, 0, 0, 0,                   // end marker
                                         0, 0, 0, 0, 0, 0, 0, 0,       // empty index
                                         4, 0, 0, 0, 0, 0, 0, 0,       // index offset
                                         0, 0, 0, 0, 0, 0, 0, 0,       // no terms
                                         3, 0, 0, 0};
  EXPECT_EQ(write_table<VoidSSTableWriter>({}), expected);
}

TEST(SSTableWriterTest, EmptyKeyIsTheSingleByte00) {
  const auto bytes = write_table<VoidSSTableWriter>({"", "a"});
  // Length 4 is the flag, the 00 entry, and the two bytes 10 61 for a; the comparison stops before
  // the 61.
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 7),
            (std::vector<uint8_t>{0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10}));
}

TEST(SSTableWriterTest, KeysOutOfOrderStopTheWriter) {
  struct Case {
    const char* first;
    const char* second;
    const char* message;
  };
  // Both keys fall in one block, so the writer's own check fires and prints both keys. An equal
  // key fails too, as the order is strict.
  const Case cases[] = {
      {"abc", "abc", "Keys should be increasing. ([97, 98, 99] > [97, 98, 99])"},
      {"abc", "ab", "Keys should be increasing. ([97, 98, 99] > [97, 98])"},
      {"b", "a", "Keys should be increasing. ([98] > [97])"},
  };
  for (const Case& c : cases) {
    MemorySink sink;
    VoidSSTableWriter w(sink.write_ptr());
    ASSERT_TRUE(w.insert(c.first).ok());
    EXPECT_EQ(panic_message([&] { (void)w.insert(c.second); }), c.message);
  }
}

// Keys of 97 bytes with distinct first bytes share no prefix: each entry is
// 01 00 61 and the key, 100 bytes. Pseudo-random tails keep zstd from
// shrinking the payload.
std::string key100(uint8_t first, std::mt19937& rng) {
  std::string k(97, '\0');
  k[0] = static_cast<char>(first);
  for (size_t i = 1; i < k.size(); ++i) k[i] = static_cast<char>(rng());
  return k;
}

TEST(SSTableWriterTest, BlockIsCutOnlyPastFourThousandKeyBytes) {
  std::mt19937 rng(7);
  std::vector<std::string> keys;
  // Rising first bytes keep the keys in order whatever the random tails are.
  for (int i = 1; i <= 42; ++i) keys.push_back(key100(static_cast<uint8_t>(i), rng));

  // 40 entries: exactly 4000 bytes, one block.
  const auto forty = write_table<VoidSSTableWriter>({keys.begin(), keys.begin() + 40});
  // The length field counts the flag byte as well as the 4000 entry bytes.
  EXPECT_EQ(u32_at(forty, 0), 4001u);
  EXPECT_EQ(forty[4], 0);  // incompressible: stored as is
  // The index length sits in the eight bytes before the 20-byte footer, hence 28 from the end.
  EXPECT_EQ(u64_at(forty, forty.size() - 28), 0u);  // L = 0: a single block

  // 41 entries cut the block after the 41st; the 42nd starts a new one.
  const auto table = write_table<VoidSSTableWriter>(keys);
  EXPECT_EQ(u32_at(table, 0), 4101u);
  // The first block takes a 4-byte length, a flag byte and 41 entries of 100 bytes.
  const size_t second = 5 + 4100;
  EXPECT_EQ(u32_at(table, second), 101u);
  EXPECT_NE(u64_at(table, table.size() - 28), 0u);

  auto dict = SSTableDictionary::open(slice_of(table));
  ASSERT_TRUE(dict.ok());
  EXPECT_EQ(dict->num_terms(), 42u);
  // The indexed range covers the length field and flag too: 4 + 1 + 100 = 105. Ordinal 41 is the
  // 42nd key, counting from 0.
  EXPECT_EQ(dict->index().get_block(1), (BlockAddr{second, second + 105, 41}));
}

TEST(SSTableWriterTest, LargePayloadsAreCompressedOnlyWhenSmaller) {
  // 2048 payload bytes: stored without trying; 2049: compressed.
  for (const size_t payload : {size_t{2048}, size_t{2049}}) {
    // One key, keep 0: 01 00 <varint add> + add bytes.
    const size_t add = payload - 4;
    // Both lengths, 2044 and 2045, need two varint bytes, which with 01 and 00 make the 4 bytes
    // taken off above.
    const std::string key(add, 'z');
    const auto bytes = write_table<VoidSSTableWriter>({key});
    if (payload == 2048) {
      EXPECT_EQ(u32_at(bytes, 0), 2049u);
      // A run of one letter would shrink well, so flag 0 shows that the size limit alone decided.
      EXPECT_EQ(bytes[4], 0);
    } else {
      EXPECT_EQ(bytes[4], 1);
      EXPECT_LT(u32_at(bytes, 0), 200u);
    }
    auto dict = SSTableDictionary::open(slice_of(bytes));
    ASSERT_TRUE(dict.ok());
    auto ord = dict->term_ord(key);
    ASSERT_TRUE(ord.ok());
    EXPECT_EQ(*ord, (TermOrdinal{true, 0}));
  }
  // Incompressible: flag 0 and length n + 1.
  std::mt19937 rng(3);
  std::string key(3000, '\0');
  for (char& c : key) c = static_cast<char>(rng());
  const auto bytes = write_table<VoidSSTableWriter>({key});
  EXPECT_EQ(bytes[4], 0);
  // The key's 3000 bytes, then 01, 00 and a two-byte varint, then the flag.
  EXPECT_EQ(u32_at(bytes, 0), 3000u + 4 + 1);
}

TEST(SSTableWriterTest, KeyOrderAcrossABlockBoundaryIsCheckedBySeparator) {
  std::mt19937 rng(9);
  MemorySink sink;
  VoidSSTableWriter w(sink.write_ptr());
  std::string last;
  // The 41st key takes the block to 4100 bytes and cuts it, so repeating that key below makes it
  // the first of a new block.
  for (int i = 1; i <= 41; ++i) {
    last = key100(static_cast<uint8_t>(i), rng);
    ASSERT_TRUE(w.insert(last).ok());
  }
  EXPECT_EQ(panic_message([&] { (void)w.insert(last); }), "assertion failed: &left[..] < right");
}

}  // namespace
}  // namespace quillon
