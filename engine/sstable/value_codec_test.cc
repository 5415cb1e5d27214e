/*
 * Pins the exact bytes of range sections and the decoding of range and block-address sections.
 * Ranges go through writer and reader, while block addresses are decoded from hand-written bytes.
 * Damaged sections must give no length, and a gap between ranges must panic.
 */
#include "engine/sstable/value_codec.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/common/testing/test_util.h"

namespace quillon {
namespace {

using testing_util::panic_message;

TEST(RangeValueWriterTest, WritesCountFirstOffsetAndDifferences) {
  RangeValueWriter w;
  w.write({0, 10});
  w.write({10, 25});
  std::vector<uint8_t> out;
  w.serialize_block(out);
  // The offsets 0, 10, 25 become count 3, first offset 0 and differences 10 and 15, one byte each.
  EXPECT_EQ(out, (std::vector<uint8_t>{0x03, 0x00, 0x0A, 0x0F}));

  RangeValueReader r;
  ASSERT_EQ(r.load(out), 4u);
  ASSERT_EQ(r.num_values(), 2u);
  EXPECT_EQ(r.value(0), (RangeValue{0, 10}));
  EXPECT_EQ(r.value(1), (RangeValue{10, 25}));
}

TEST(RangeValueWriterTest, RangesMustBeContiguousWithinABlockOnly) {
  RangeValueWriter w;
  w.write({5, 10});
  EXPECT_NE(panic_message([&] { w.write({11, 12}); }), "<no panic>");
  w.clear();
  // A new block may start anywhere.
  w.write({100, 200});
  std::vector<uint8_t> out;
  w.serialize_block(out);
  EXPECT_EQ(out, (std::vector<uint8_t>{0x02, 0x64, 0x64}));
}

TEST(RangeValueReaderTest, RefusesDamagedSections) {
  const std::vector<std::vector<uint8_t>> bad = {
      {},
      {0x80},
      // Count larger than the bytes could hold.
      {0xFF, 0xFF, 0x03, 0x00},
      // Differences missing.
      {0x03, 0x00, 0x0A},
      // Offsets overflowing u64.
      {0x02, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x01},
  };
  for (const auto& bytes : bad) {
    RangeValueReader r;
    EXPECT_FALSE(r.load(bytes).has_value());
  }
}

TEST(BlockAddrValueReaderTest, DecodesLengthsAndOrdinalDifferences) {
  // Two addressed blocks from 7: lengths 11 and 20, first ordinals 0 and 5.
  const std::vector<uint8_t> bytes = {0x02, 0x07, 0x0B, 0x00, 0x14, 0x05, 0xAA};
  BlockAddrValueReader r;
  // The trailing 0xAA stands for data behind the section: load stops before it and reports 6.
  ASSERT_EQ(r.load(bytes), 6u);
  ASSERT_EQ(r.num_values(), 2u);
  EXPECT_EQ(r.value(0), (BlockAddr{7, 18, 0}));
  EXPECT_EQ(r.value(1), (BlockAddr{18, 38, 5}));
  // Five addresses need at least ten bytes after the start, but only two are left.
  EXPECT_FALSE(r.load(std::vector<uint8_t>{0x05, 0x00, 0x01, 0x01}).has_value());
}

}  // namespace
}  // namespace quillon
