/*
 * Checks the alive set built from its two sources: delete file bodies read by open() and in-memory
 * bit sets given to from_bitset(). body() and alive_set() make the inputs from a few words or
 * deleted ids, and alive_ids() drains the iterator so that its ids can be compared with
 * num_alive() and is_alive(). The later tests intersect optional sets and check the result, the
 * unchanged inputs, the panic on unequal sizes, and that iterators and results still work once
 * their sources are destroyed.
 */
#include "engine/reader/alive_bitset.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/common/error.h"
#include "engine/common/little_endian.h"
#include "engine/common/testing/test_util.h"

namespace quillon {
namespace {

using testing_util::panic_message;

std::vector<uint32_t> alive_ids(const AliveBitSet& set) {
  std::vector<uint32_t> out;
  DocIdIter it = set.iter_alive();
  while (auto doc = it.next()) out.push_back(*doc);
  return out;
}

// A delete file body: the count, then `words`.
OwnedBytes body(uint32_t max_value, const std::vector<uint64_t>& words) {
  std::vector<uint8_t> out;
  put_u32_le(out, max_value);
  for (uint64_t w : words) put_u64_le(out, w);
  return OwnedBytes::from_vec(std::move(out));
}

// Starts with all ids alive and clears one bit per deleted id, so alive_set(100, {2, 3, 99}) has
// 97 alive documents.
AliveBitSet alive_set(uint32_t max_value, const std::vector<uint32_t>& deleted) {
  BitSet bits = BitSet::with_max_value_and_full(max_value);
  for (uint32_t doc : deleted) bits.remove(doc);
  return AliveBitSet::from_bitset(bits);
}

TEST(AliveBitSetTest, ReadsTheDeleteFileBody) {
  // 70 documents, alive: 0, 3, 64 and 69. Byte by byte: count 70, word 0 =
  // bits 0 and 3, word 1 = bits 0 and 5.
  const std::vector<uint8_t> bytes = {70, 0, 0, 0,  //
                                      0x09, 0, 0, 0, 0, 0, 0, 0,  //
                                      0x21, 0, 0, 0, 0, 0, 0, 0};
  Result<AliveBitSet> set = AliveBitSet::open(OwnedBytes::from_vec(bytes));
  ASSERT_TRUE(set.ok()) << set.error();
  EXPECT_EQ(set->max_value(), 70u);
  EXPECT_EQ(set->num_alive(), 4u);
  EXPECT_EQ(alive_ids(*set), (std::vector<uint32_t>{0, 3, 64, 69}));
  for (uint32_t doc : {0u, 3u, 64u, 69u}) EXPECT_TRUE(set->is_alive(doc)) << doc;
  // Ids 63 and 64 lie on either side of the word border: 63 is bit 7 of byte 7, 64 is bit 0 of
  // byte 8.
  for (uint32_t doc : {1u, 2u, 63u, 65u, 68u}) EXPECT_TRUE(set->is_deleted(doc)) << doc;
  // Ids the set does not cover are never alive.
  EXPECT_FALSE(set->is_alive(70));
  // This id would fall in byte 500,000,000 of a 16-byte word area, so is_alive() has to compare
  // with max_value before it reads.
  EXPECT_FALSE(set->is_alive(4'000'000'000u));
}

TEST(AliveBitSetTest, BitsAboveTheDocumentCountAreNotAlive) {
  // A writer never sets them; should one be set, the count and the
  // iteration still agree and stay within the segment.
  Result<AliveBitSet> set = AliveBitSet::open(body(3, {0xFF}));
  ASSERT_TRUE(set.ok());
  EXPECT_EQ(set->num_alive(), 3u);
  EXPECT_EQ(alive_ids(*set), (std::vector<uint32_t>{0, 1, 2}));
  // Bit 5 is set in the word 0xFF; only the comparison with max_value, 3, makes the document count
  // as deleted.
  EXPECT_FALSE(set->is_alive(5));
}

TEST(AliveBitSetTest, DamagedBodiesAreDataCorruption) {
  struct Case {
    const char* what;
    OwnedBytes bytes;
    std::string comment;
  };
  std::vector<uint8_t> odd_area;
  put_u32_le(odd_area, 10);
  // Zero-fills the body to 11 bytes: the 4-byte count and 7 bytes of words, one byte short of the
  // single word that 10 documents need.
  odd_area.resize(4 + 7);
  // 65 documents need ceil(65 / 64) = 2 words and 64 need exactly 1, so the last two cases are
  // wrong by one word in either direction.
  const Case cases[] = {
      {"empty", OwnedBytes(), "Delete file body of 0 bytes is shorter than its 4-byte document count"},
      {"three bytes", OwnedBytes::from_string("abc"),
       "Delete file body of 3 bytes is shorter than its 4-byte document count"},
      {"partial word", OwnedBytes::from_vec(odd_area),
       "Delete file word area of 7 bytes is not a whole number of 8-byte words"},
      {"too few words", body(65, {~uint64_t{0}}), "Delete file holds 1 words, but its 65 documents need 2"},
      {"too many words", body(64, {~uint64_t{0}, 0}), "Delete file holds 2 words, but its 64 documents need 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result<AliveBitSet> set = AliveBitSet::open(c.bytes);
    ASSERT_FALSE(set.ok());
    ASSERT_NE(set.error().data_corruption(), nullptr) << set.error();
    EXPECT_EQ(set.error().data_corruption()->comment(), c.comment);
  }
}

// With a count of 0 the body is just its 4 count bytes, and an empty word area has exactly the
// size needed.
TEST(AliveBitSetTest, NoDocumentsNeedNoWords) {
  Result<AliveBitSet> set = AliveBitSet::open(body(0, {}));
  ASSERT_TRUE(set.ok());
  EXPECT_EQ(set->num_alive(), 0u);
  EXPECT_TRUE(alive_ids(*set).empty());
}

TEST(AliveBitSetTest, InMemorySetsHaveTheFileForm) {
  // 130 documents take three words, the last using only bits 0 and 1. The removed ids touch all
  // three words and leave 126 alive.
  BitSet bits = BitSet::with_max_value_and_full(130);
  for (uint32_t doc : {0u, 64u, 65u, 129u}) bits.remove(doc);
  std::vector<uint8_t> file;
  put_u32_le(file, 130);
  bits.serialize_words(file);

  const AliveBitSet from_memory = AliveBitSet::from_bitset(bits);
  Result<AliveBitSet> from_file = AliveBitSet::open(OwnedBytes::from_vec(file));
  ASSERT_TRUE(from_file.ok());
  EXPECT_EQ(from_memory.num_alive(), 126u);
  EXPECT_EQ(from_file->num_alive(), 126u);
  EXPECT_EQ(alive_ids(from_memory), alive_ids(*from_file));
}

TEST(AliveBitSetTest, IntersectionKeepsDocumentsAliveInBoth) {
  const std::optional<AliveBitSet> left = alive_set(100, {1, 2, 70});
  const std::optional<AliveBitSet> right = alive_set(100, {2, 3, 99});
  std::optional<AliveBitSet> both = intersect_alive_bitset(left, right);
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(both->max_value(), 100u);
  // The deleted ids are united: {1, 2, 70} and {2, 3, 99} share 2, so 5 of the 100 are gone.
  EXPECT_EQ(both->num_alive(), 95u);
  for (uint32_t doc : {1u, 2u, 3u, 70u, 99u}) EXPECT_TRUE(both->is_deleted(doc)) << doc;
  EXPECT_TRUE(both->is_alive(0));
  EXPECT_TRUE(both->is_alive(98));
  // The inputs are left as they were.
  EXPECT_TRUE(left->is_alive(3));
  EXPECT_EQ(right->num_alive(), 97u);
}

TEST(AliveBitSetTest, IntersectionWithOneOrNoSet) {
  const std::optional<AliveBitSet> set = alive_set(10, {4});
  for (const auto& [left, right] : {std::pair(set, std::optional<AliveBitSet>()),
                                    std::pair(std::optional<AliveBitSet>(), set)}) {
    std::optional<AliveBitSet> result = intersect_alive_bitset(left, right);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->num_alive(), 9u);
    EXPECT_TRUE(result->is_deleted(4));
  }
  EXPECT_FALSE(intersect_alive_bitset(std::nullopt, std::nullopt).has_value());
}

TEST(AliveBitSetTest, IntersectingSetsOfDifferentSizesIsABrokenInvariant) {
  const std::optional<AliveBitSet> small = alive_set(64, {});
  const std::optional<AliveBitSet> large = alive_set(65, {});
  EXPECT_EQ(panic_message([&] { (void)intersect_alive_bitset(small, large); }),
            "alive sets of different sizes cannot be intersected: 64 documents in 1 words and 65 documents in 2 "
            "words");
}

TEST(AliveBitSetTest, IteratorsAndIntersectionsOutliveTheirSources) {
  // An empty range as a placeholder, so that the iterator can be assigned inside the block and
  // read after it.
  DocIdIter it = DocIdIter::range(0, 0);
  std::optional<AliveBitSet> both;
  {
    const std::optional<AliveBitSet> left = alive_set(200, {5});
    const std::optional<AliveBitSet> right = alive_set(200, {150});
    it = left->iter_alive();
    both = intersect_alive_bitset(left, right);
  }
  uint64_t count = 0;
  while (auto doc = it.next()) {
    EXPECT_NE(*doc, 5u);
    ++count;
  }
  EXPECT_EQ(count, 199u);
  // 200 documents less 5 from the left set and 150 from the right.
  EXPECT_EQ(both->num_alive(), 198u);
  EXPECT_TRUE(both->is_deleted(150));
}

}  // namespace
}  // namespace quillon
