/*
 * Covers the skip index from exact encoded bytes to damaged input. blocks() makes regular
 * checkpoints, so the block of a doc is simply doc / 3, and build() runs them through a
 * SkipIndexBuilder. The results are compared byte for byte or read back through SkipIndex::open,
 * seek() and the iterator.
 */
#include "engine/store/skip_index.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/common/testing/test_util.h"

namespace quillon {
namespace {

using testing_util::panic_message;

// n blocks of 3 docs and 100 bytes each.
std::vector<Checkpoint> blocks(uint32_t n) {
  std::vector<Checkpoint> out;
  // For example, i = 2 gives docs [6, 9) and bytes [200, 300), which follows i = 1.
  for (uint32_t i = 0; i < n; ++i) out.push_back({3 * i, 3 * i + 3, 100ull * i, 100ull * i + 100});
  return out;
}

std::vector<uint8_t> build(const std::vector<Checkpoint>& checkpoints, size_t* layers = nullptr) {
  SkipIndexBuilder b;
  for (const Checkpoint& c : checkpoints) b.insert(c);
  // Read before write() consumes the builder, so a test can compare this count with the number of
  // layers found in the bytes.
  if (layers) *layers = b.num_layers();
  std::vector<uint8_t> out;
  std::move(b).write(out);
  return out;
}

TEST(CheckpointBlockTest, EncodesFirstStartsThenLengths) {
  std::vector<uint8_t> out;
  CheckpointBlock::serialize(blocks(2), out);
  // The high bit marks a VInt's last byte: 0x82 is the count 2, the two 0x80 are doc 0 and byte 0,
  // then each pair is 3 docs (0x83) and 100 bytes (0xE4, that is 0x64 with the high bit).
  EXPECT_EQ(out, (std::vector<uint8_t>{0x82, 0x80, 0x80, 0x83, 0xE4, 0x83, 0xE4}));
  const uint8_t* pos = out.data();
  std::vector<Checkpoint> back;
  ASSERT_TRUE(CheckpointBlock::deserialize(&pos, out.data() + out.size(), back).ok());
  EXPECT_EQ(back, blocks(2));
}

TEST(SkipIndexBuilderTest, OneBlockIsOneLayerOfOneCheckpoint) {
  const auto bytes = build({{0, 2, 0, 15}});
  // L = 1, layer end 5, then n=1, doc 0, byte 0, 2 docs, 15 bytes.
  EXPECT_EQ(bytes, (std::vector<uint8_t>{0x81, 0x85, 0x81, 0x80, 0x80, 0x82, 0x8F}));
}

TEST(SkipIndexBuilderTest, NoCheckpointsIsLayerCountZero) { EXPECT_EQ(build({}), std::vector<uint8_t>{0x80}); }

TEST(SkipIndexBuilderTest, LayerCounts) {
  struct Case {
    uint32_t blocks;
    size_t layers_while_writing;
    size_t layers_written;
  };
  // The counts sit around 8 and 64, where an insert fills a block and opens a new layer. At 63
  // both layers have 7 pending; write() brings the upper one to 8 without opening a third.
  const Case cases[] = {{1, 1, 1}, {7, 1, 1}, {8, 2, 2}, {9, 2, 2}, {63, 2, 2}, {64, 3, 3}, {65, 3, 3}};
  for (const Case& c : cases) {
    size_t layers = 0;
    const auto bytes = build(blocks(c.blocks), &layers);
    EXPECT_EQ(layers, c.layers_while_writing) << c.blocks;
    auto index = SkipIndex::open(OwnedBytes::from_vec(bytes));
    ASSERT_TRUE(index.ok());
    EXPECT_EQ(index->num_layers(), c.layers_written) << c.blocks;

    // Every doc finds its block; the doc after the last finds none.
    for (uint32_t doc = 0; doc < 3 * c.blocks; ++doc) {
      auto found = index->seek(doc);
      ASSERT_TRUE(found.ok());
      ASSERT_TRUE(found->has_value()) << doc;
      EXPECT_EQ(**found, blocks(c.blocks)[doc / 3]) << c.blocks << " " << doc;
    }
    EXPECT_EQ(*index->seek(3 * c.blocks), std::nullopt);

    std::vector<Checkpoint> walked;
    // The walk has to cross checkpoint blocks: 65 checkpoints fill eight of them and start a
    // ninth.
    SkipIndexIterator it = index->checkpoints();
    while (auto next = *it.next()) walked.push_back(*next);
    EXPECT_EQ(walked, blocks(c.blocks));
  }
}

TEST(SkipIndexBuilderTest, NineBlocksSplitTheFinestLayerIntoEightAndOne) {
  const auto bytes = build(blocks(9));
  auto index = SkipIndex::open(OwnedBytes::from_vec(bytes));
  ASSERT_TRUE(index.ok());
  ASSERT_EQ(index->num_layers(), 2u);
  // Coarsest layer: one block of two checkpoints (the finest layer's two
  // blocks); decode it from the bytes after L and the two ends.
  const uint8_t* pos = bytes.data() + 3;
  std::vector<Checkpoint> coarse;
  // The finest layer takes 19 + 6 bytes and the coarsest 7, so the ends are 7 and 32 and fit one
  // byte each, which is why the block starts at offset 3.
  ASSERT_TRUE(CheckpointBlock::deserialize(&pos, bytes.data() + bytes.size(), coarse).ok());
  ASSERT_EQ(coarse.size(), 2u);
  EXPECT_EQ(coarse[0].doc_start, 0u);
  EXPECT_EQ(coarse[0].doc_end, 24u);
  EXPECT_EQ(coarse[1].doc_end, 27u);
  EXPECT_EQ(coarse[1].byte_start, coarse[0].byte_end);
}

TEST(SkipIndexBuilderTest, CheckpointsMustFollowEachOther) {
  SkipIndexBuilder b;
  b.insert({0, 3, 0, 100});
  // Here the doc start is off by one while the bytes match; the next insert is the reverse. The
  // check comes before the push, so both are compared with the first checkpoint.
  EXPECT_EQ(panic_message([&] { b.insert({4, 5, 100, 110}); }), "assertion failed: checkpoint.follows(prev_checkpoint)");
  EXPECT_EQ(panic_message([&] { b.insert({3, 5, 101, 110}); }), "assertion failed: checkpoint.follows(prev_checkpoint)");
}

TEST(SkipIndexTest, DamagedIndexesAreErrorsNotCrashes) {
  const auto good = build(blocks(20));
  // In the second case three layers are claimed with one byte left. In the third the ends are 5
  // and then 3. In the last the end is 127 with one byte available.
  std::vector<std::vector<uint8_t>> bad = {
      {},                                    // no layer count
      {0x83, 0x81},                          // ends missing
      {0x82, 0x85, 0x83, 0, 0, 0, 0, 0},     // ends out of order
      {0x81, 0xFF, 0x01},                    // layer past the index
  };
  for (const auto& bytes : bad) EXPECT_FALSE(SkipIndex::open(OwnedBytes::from_vec(bytes)).ok());

  // Every one-byte change of a valid index either opens or fails, and seeks
  // never read out of range.
  for (size_t at = 0; at < good.size(); ++at) {
    // 0x00 and 0x7F lack the high bit, so a VInt runs on into the next byte; 0x80 and 0xFF end it
    // there with the payloads 0 and 127.
    for (const uint8_t v : {uint8_t{0x00}, uint8_t{0x7F}, uint8_t{0x80}, uint8_t{0xFF}}) {
      auto bytes = good;
      bytes[at] = v;
      auto index = SkipIndex::open(OwnedBytes::from_vec(bytes));
      if (!index.ok()) continue;
      // The valid index holds 60 docs, so the last few seeks also ask for docs past its end.
      for (uint32_t doc = 0; doc < 70; doc += 3) (void)index->seek(doc);
      SkipIndexIterator it = index->checkpoints();
      for (int i = 0; i < 100; ++i) {
        auto next = it.next();
        if (!next.ok() || !*next) break;
      }
    }
  }
}

}  // namespace
}  // namespace quillon
