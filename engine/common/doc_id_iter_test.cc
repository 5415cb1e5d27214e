/*
 * Checks both forms of DocIdIter, the id range and the bit set view: which ids come out, how
 * skipping moves on, and when exact_len knows the count. drain collects what is left of an
 * iterator into a vector for comparison.
 */
#include "engine/common/doc_id_iter.h"

#include <gtest/gtest.h>

#include <vector>

namespace quillon {
namespace {

std::vector<uint32_t> drain(DocIdIter it) {
  std::vector<uint32_t> out;
  while (auto v = it.next()) out.push_back(*v);
  return out;
}

TEST(DocIdIterTest, Range) {
  EXPECT_EQ(drain(DocIdIter::range(0, 4)), (std::vector<uint32_t>{0, 1, 2, 3}));
  EXPECT_EQ(drain(DocIdIter::range(2, 4)), (std::vector<uint32_t>{2, 3}));
  EXPECT_EQ(drain(DocIdIter::range(0, 0)), std::vector<uint32_t>{});
  EXPECT_EQ(drain(DocIdIter::range(5, 3)), std::vector<uint32_t>{});

  EXPECT_EQ(DocIdIter::range(0, 10).exact_len(), 10u);
  EXPECT_EQ(DocIdIter::range(5, 3).exact_len(), 0u);

  auto it = DocIdIter::range(0, 10);
  EXPECT_EQ(it.nth(3), 3u);
  // nth(3) dropped 0 to 2 and returned 3, so 4 to 9 are left.
  EXPECT_EQ(it.exact_len(), 6u);
  it.skip(2);
  EXPECT_EQ(it.next(), 6u);
  it.skip(100);  // more than is left: the iterator just ends
  EXPECT_EQ(it.exact_len(), 0u);
  EXPECT_EQ(it.next(), std::nullopt);

  // Near the top of the id space nothing wraps.
  auto top = DocIdIter::range(UINT32_MAX - 2, UINT32_MAX);
  EXPECT_EQ(top.nth(1), UINT32_MAX - 1);
  EXPECT_EQ(top.next(), std::nullopt);
  // The skip is cut to the number of ids left, here 0, so the position does not move past the end.
  top.skip(SIZE_MAX);
  EXPECT_EQ(top.next(), std::nullopt);
}

TEST(DocIdIterTest, BitSetMembers) {
  BitSet alive = BitSet::with_max_value_and_full(130);
  for (uint32_t d : {0u, 2u, 63u, 64u, 100u}) alive.remove(d);
  std::vector<uint8_t> bytes;
  alive.serialize_words(bytes);
  const ReadOnlyBitSet view(bytes, 130);

  std::vector<uint32_t> expected;
  for (uint32_t d = 0; d < 130; ++d) {
    if (alive.contains(d)) expected.push_back(d);
  }
  EXPECT_EQ(drain(DocIdIter::bitset(view)), expected);
  EXPECT_EQ(DocIdIter::bitset(view).exact_len(), std::nullopt);

  auto it = DocIdIter::bitset(view);
  EXPECT_EQ(it.nth(1), 3u);  // 1, then 3
  it.skip(60);
  // nth(1) used up two members and skip(60) sixty more, so index 62 comes next.
  EXPECT_EQ(it.next(), expected[62]);
  it.skip(1'000);
  EXPECT_EQ(it.next(), std::nullopt);
}

}  // namespace
}  // namespace quillon
