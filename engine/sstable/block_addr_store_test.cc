/*
 * Checks the block address store by round trip: addresses go through the writer into bytes, the
 * bytes are opened again, and lookups by block number and by ordinal are compared with the input.
 * Blocks are stored in groups of up to 128, with a 36-byte header per group and bit-packed
 * residuals against a linear prediction. Several tests therefore pin exact bytes or read a header
 * straight from offset 8, just past the 8-byte M. The last test expects opening to fail on damaged
 * bytes.
 */
#include "engine/sstable/block_addr_store.h"

#include <gtest/gtest.h>

#include <vector>

namespace quillon {
namespace {

std::vector<uint8_t> serialize(const std::vector<BlockAddr>& addrs) {
  BlockAddrStoreWriter w;
  for (const BlockAddr& a : addrs) w.insert(a);
  w.flush_block_meta();
  std::vector<uint8_t> out;
  w.serialize(out);
  return out;
}

BlockAddrStore open(const std::vector<uint8_t>& bytes) {
  auto store = BlockAddrStore::open(OwnedBytes::from_vec(bytes));
  if (!store) ADD_FAILURE() << "store did not open";
  return *store;
}

// A residual is the real value minus slope times index, plus a bias of half the width's range.
// Byte width 12 gives bias 2048: the start is 4005 - 2702 + 2048 = 3351 and the end 4100 - 2 *
// 2702 + 2048 = 744. The ordinal has width 1 and bias 1: 300 - 300 + 1 = 1. These 12 + 1 + 12 = 25
// bits are packed low bits first into four bytes.
TEST(BlockAddrStoreTest, TwoBlockGroupHasTheDocumentedBytes) {
  const auto bytes = serialize({{0, 4005, 0}, {4005, 4100, 300}});
  const std::vector<uint8_t> expected = {
      36, 0, 0, 0, 0, 0, 0, 0,                     // M
      0, 0, 0, 0, 0, 0, 0, 0,                      // data offset
      0, 0, 0, 0, 0, 0, 0, 0,                      // start 0
      0, 0, 0, 0, 0, 0, 0, 0,                      // ordinal 0
      0x8E, 0x0A, 0x00, 0x00,                      // byte slope 2702
      0x2C, 0x01, 0x00, 0x00,                      // ordinal slope 300
      0x01, 0x0C,                                  // widths: ordinal 1, byte 12
      0x01, 0x00,                                  // 2 blocks
      0x17, 0x1D, 0x5D, 0x00};                     // residuals 3351, 1, 744
  EXPECT_EQ(bytes, expected);
  const BlockAddrStore store = open(bytes);
  EXPECT_EQ(store.get(0), (BlockAddr{0, 4005, 0}));
  EXPECT_EQ(store.get(1), (BlockAddr{4005, 4100, 300}));
  EXPECT_EQ(store.get(2), std::nullopt);
}

TEST(BlockAddrStoreTest, SingleBlockGroup) {
  const auto bytes = serialize({{0, 11, 0}});
  // M, one group header and one residual byte. The first block's start and ordinal sit in the
  // header, so just the end is packed: 11 - 1 * 11 + 1 = 1, in a single bit.
  ASSERT_EQ(bytes.size(), 8u + 36u + 1u);
  const BlockAddrBlockMeta meta =
      BlockAddrBlockMeta::deserialize(std::span<const uint8_t, 36>(bytes.data() + 8, 36));
  EXPECT_EQ(meta.byte_slope, 11u);
  EXPECT_EQ(meta.ordinal_slope, 0u);
  EXPECT_EQ(meta.num_bits_byte, 1);
  EXPECT_EQ(meta.num_bits_ordinal, 1);
  EXPECT_EQ(meta.block_count_minus_one, 0);
  EXPECT_EQ(bytes.back(), 0x01);
  EXPECT_EQ(open(bytes).get(0), (BlockAddr{0, 11, 0}));
}

std::vector<BlockAddr> regular_blocks(size_t n, uint64_t len, uint64_t keys) {
  std::vector<BlockAddr> out;
  for (size_t i = 0; i < n; ++i) out.push_back({i * len, (i + 1) * len, i * keys});
  return out;
}

TEST(BlockAddrStoreTest, EqualBlocksHaveWidthOneAndResidualsAtTheBias) {
  const auto bytes = serialize(regular_blocks(5, 100, 7));
  const BlockAddrBlockMeta meta =
      BlockAddrBlockMeta::deserialize(std::span<const uint8_t, 36>(bytes.data() + 8, 36));
  EXPECT_EQ(meta.byte_slope, 100u);
  EXPECT_EQ(meta.ordinal_slope, 7u);
  EXPECT_EQ(meta.num_bits_byte, 1);
  EXPECT_EQ(meta.num_bits_ordinal, 1);
  // 4 * (1 + 1) + 1 bits, every one 1.
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 44, bytes.end()), (std::vector<uint8_t>{0xFF, 0x01}));
}

// 128 blocks fill one group exactly, and the flush in serialize() must not add an empty second
// one. A 129th block opens a new group, whose header follows the first at 8 + 36 = 44.
TEST(BlockAddrStoreTest, GroupsOf128) {
  for (const size_t n : {size_t{128}, size_t{129}}) {
    const auto addrs = regular_blocks(n, 4005, 300);
    const auto bytes = serialize(addrs);
    const BlockAddrStore store = open(bytes);
    EXPECT_EQ(store.num_groups(), n == 128 ? 1u : 2u);
    const BlockAddrBlockMeta first =
        BlockAddrBlockMeta::deserialize(std::span<const uint8_t, 36>(bytes.data() + 8, 36));
    EXPECT_EQ(first.block_count_minus_one, 127);
    if (n == 129) {
      const BlockAddrBlockMeta second =
          BlockAddrBlockMeta::deserialize(std::span<const uint8_t, 36>(bytes.data() + 44, 36));
      EXPECT_EQ(second.block_count_minus_one, 0);
      EXPECT_EQ(second.ref_block_addr_start, 128u * 4005);
    }
    for (size_t b = 0; b < n; ++b) EXPECT_EQ(store.get(b), addrs[b]) << b;
    // Just past a full last group, and past the count of a partial one.
    EXPECT_EQ(store.get(n), std::nullopt);
  }
}

TEST(BlockAddrStoreTest, IrregularBlocksRoundTripAndSearchByOrdinal) {
  std::vector<BlockAddr> addrs;
  uint64_t start = 17;
  uint64_t ord = 0;
  uint32_t seed = 12345;
  // The fixed seed repeats the same lengths (5 to 9004) and key counts (1 to 400) on every run.
  // 300 blocks make groups of 128, 128 and 44, so the lookups cross group borders.
  for (size_t i = 0; i < 300; ++i) {
    seed = seed * 1103515245 + 12345;
    const uint64_t len = 5 + (seed >> 16) % 9000;
    const uint64_t keys = 1 + (seed >> 8) % 400;
    addrs.push_back({start, start + len, ord});
    start += len;
    ord += keys;
  }
  const BlockAddrStore store = open(serialize(addrs));
  for (size_t b = 0; b < addrs.size(); ++b) {
    ASSERT_EQ(store.get(b), addrs[b]) << b;
    EXPECT_EQ(store.binary_search_ord(addrs[b].first_ordinal), b);
    // The ordinal just before the next block's first one still belongs to block b. For a block
    // with a single key it is the first ordinal itself, which was checked above.
    if (b + 1 < addrs.size() && addrs[b + 1].first_ordinal > addrs[b].first_ordinal + 1) {
      EXPECT_EQ(store.binary_search_ord(addrs[b + 1].first_ordinal - 1), b);
    }
  }
  // An ordinal past the end yields the last block, not an error, so a caller has to compare with
  // the term count first, as SSTableDictionary::ord_to_term does.
  EXPECT_EQ(store.binary_search_ord(ord + 1000), addrs.size() - 1);
}

TEST(BlockAddrStoreTest, DamagedStoresDoNotOpen) {
  // Three equal blocks need 2 * 2 + 1 = 5 residual bits, so the store has 8 + 36 + 1 = 45 bytes. A
  // data offset of 9 then points past the one residual byte.
  const auto good = serialize(regular_blocks(3, 50, 2));
  auto damaged = [&](size_t at, uint8_t value) {
    auto b = good;
    b[at] = value;
    return b;
  };
  const std::vector<std::vector<uint8_t>> bad = {
      {1, 2, 3},                                   // shorter than M
      damaged(0, 200),                             // M past the bytes
      damaged(0, 35),                              // M not a multiple of 36
      damaged(8 + 33, 57),                         // byte width above 56
      damaged(8 + 32, 0),                          // ordinal width 0
      damaged(8, 9),                               // residuals past the area
      damaged(8 + 34, 200),                        // more blocks than residuals
  };
  for (const auto& bytes : bad) EXPECT_FALSE(BlockAddrStore::open(OwnedBytes::from_vec(bytes)).has_value());
}

}  // namespace
}  // namespace quillon
