/*
 * Checks the block index from both ends: how separators between blocks are cut, what the builder
 * serializes, and how a loaded index maps keys, ordinals and block numbers to byte ranges. The
 * multi-block lookup tests share one index that is built, serialized and loaded again, so they
 * exercise the stored form. The others cover the single-block form and bytes that must be refused.
 */
#include "engine/sstable/sstable_index.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/common/testing/test_util.h"
#include "engine/sstable/test_tables.h"

namespace quillon {
namespace {

using sstable_testing::to_str;
using sstable_testing::to_vec;
using testing_util::panic_message;

TEST(ShortestSeparatorTest, CutsOneByteAfterTheFirstDifference) {
  struct Case {
    std::vector<uint8_t> last;
    std::vector<uint8_t> next;
    std::vector<uint8_t> expected;
  };
  // In the first case ab is shared and c differs from z, so the cut falls after d, which is raised
  // to e: abce sorts after abcde and before abzzz. With nothing but FF bytes, or no byte at all,
  // after the difference, the key stays whole.
  const Case cases[] = {
      {to_vec("abcde"), to_vec("abzzz"), to_vec("abce")},
      {to_vec("abc"), to_vec("abd"), to_vec("abc")},
      {to_vec("ab"), to_vec("abc"), to_vec("ab")},
      {{0x61, 0xFF, 0xFF, 0x7A}, {0x62}, {0x61, 0xFF, 0xFF, 0x7B}},
      {{0x61, 0xFF, 0xFF}, {0x62}, {0x61, 0xFF, 0xFF}},
  };
  for (const Case& c : cases) {
    auto last = c.last;
    sstable_index_v3::shortest_separator(last, c.next);
    EXPECT_EQ(last, c.expected);
  }
}

TEST(ShortestSeparatorTest, KeysOutOfOrderStop) {
  // Equal, smaller and prefix keys are all refused: the right key must be strictly greater.
  for (const char* next : {"abc", "abb", "ab"}) {
    auto last = to_vec("abc");
    EXPECT_EQ(panic_message([&] { sstable_index_v3::shortest_separator(last, to_vec(next)); }),
              "assertion failed: &left[..] < right");
  }
}

TEST(SSTableIndexBuilderTest, FewerThanTwoBlocksWriteNothing) {
  SSTableIndexBuilder b;
  std::vector<uint8_t> out;
  EXPECT_EQ(*b.serialize(out), 0u);
  b.add_block(to_vec("a"), 0, 10, 0);
  EXPECT_EQ(*b.serialize(out), 0u);
  EXPECT_TRUE(out.empty());
}

// A version-3 index over the block keys b, d, f (blocks of 2 keys each).
SSTableIndex v3_index() {
  SSTableIndexBuilder b;
  b.add_block(to_vec("b"), 0, 10, 0);
  b.add_block(to_vec("d"), 10, 25, 2);
  b.add_block(to_vec("f"), 25, 31, 4);
  std::vector<uint8_t> out;
  const uint64_t fst_len = *b.serialize(out);
  EXPECT_GT(fst_len, 32u);
  auto v3 = SSTableIndexV3::load(OwnedBytes::from_vec(out), fst_len);
  EXPECT_TRUE(v3.has_value());
  return SSTableIndex(std::move(*v3));
}

TEST(SSTableIndexTest, LocateWithKey) {
  const SSTableIndex index = v3_index();
  struct Case {
    const char* key;
    std::optional<uint64_t> block;
  };
  // The answer is the first block whose key is not below the one sought: ba is above b, so it goes
  // to block 1, and f followed by 01 is above f, so no block can hold it.
  const Case cases[] = {{"", 0}, {"a", 0}, {"b", 0}, {"ba", 1}, {"c", 1}, {"d", 1},
                        {"e", 2}, {"f", 2}, {"f\x01", std::nullopt}, {"g", std::nullopt}};
  for (const Case& c : cases) {
    auto r = index.locate_with_key(to_vec(c.key));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, c.block) << c.key;
  }
  EXPECT_EQ(*index.get_block_with_key(to_vec("c")), (BlockAddr{10, 25, 2}));
  EXPECT_EQ(*index.get_block_with_key(to_vec("z")), std::nullopt);
}

TEST(SSTableIndexTest, GetBlockAndLocateWithOrd) {
  const SSTableIndex index = v3_index();
  EXPECT_EQ(index.get_block(2), (BlockAddr{25, 31, 4}));
  EXPECT_EQ(index.get_block(3), std::nullopt);
  // Blocks start at ordinals 0, 2 and 4, and the last start not above ord wins. Ordinals past the
  // final key still give block 2, whereas get_block(3) gives nothing.
  const uint64_t expected[] = {0, 0, 1, 1, 2, 2, 2, 2};
  for (uint64_t ord = 0; ord < 8; ++ord) EXPECT_EQ(index.locate_with_ord(ord), expected[ord]) << ord;
}

TEST(SSTableIndexTest, SingleBlockIndexAnswersBlockZero) {
  const SSTableIndex index(SingleBlockIndex(42));
  EXPECT_EQ(*index.locate_with_key(to_vec("anything")), 0u);
  EXPECT_EQ(index.get_block(0), (BlockAddr{0, 42, 0}));
  // The block number is not checked here, so 7 gives the same range as 0.
  EXPECT_EQ(index.get_block(7), (BlockAddr{0, 42, 0}));
  EXPECT_EQ(index.locate_with_ord(100), 0u);
}

TEST(SSTableIndexV3Test, DamagedIndexesDoNotLoad) {
  SSTableIndexBuilder b;
  b.add_block(to_vec("b"), 0, 10, 0);
  b.add_block(to_vec("d"), 10, 25, 2);
  std::vector<uint8_t> good;
  const uint64_t fst_len = *b.serialize(good);
  // Works on a copy, so each refusal below comes from a single changed byte.
  auto with = [&](size_t at, uint8_t v) {
    auto bytes = good;
    bytes[at] = v;
    return bytes;
  };
  EXPECT_TRUE(SSTableIndexV3::load(OwnedBytes::from_vec(good), fst_len).has_value());
  EXPECT_FALSE(SSTableIndexV3::load(OwnedBytes::from_vec(good), good.size() + 1).has_value());
  EXPECT_FALSE(SSTableIndexV3::load(OwnedBytes::from_vec(good), 31).has_value());
  EXPECT_FALSE(SSTableIndexV3::load(OwnedBytes::from_vec(with(0, 3)), fst_len).has_value());  // FST version
  EXPECT_FALSE(SSTableIndexV3::load(OwnedBytes::from_vec(with(fst_len, 255)), fst_len).has_value());  // M
}

}  // namespace
}  // namespace quillon
