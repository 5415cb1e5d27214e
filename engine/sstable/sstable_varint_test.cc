/*
 * Checks the varint bytes against fixed encodings, reads them back, and feeds the reader input it
 * must refuse.
 */
#include "engine/sstable/sstable_varint.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace quillon::sstable {
namespace {

TEST(SSTableVarintTest, EncodesLowGroupFirstWithContinuationBits) {
  struct Case {
    uint64_t value;
    std::vector<uint8_t> bytes;
  };
  // The values sit on the edges: 127 is the last to fit one byte, 128 the first to need two, and
  // UINT64_MAX fills ten, the last holding just bit 63.
  const Case cases[] = {
      {0, {0x00}},
      {127, {0x7F}},
      {128, {0x80, 0x01}},
      {300, {0xAC, 0x02}},
      {UINT64_MAX, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> out;
    write_varint(c.value, out);
    EXPECT_EQ(out, c.bytes) << c.value;
    const uint8_t* pos = out.data();
    EXPECT_EQ(read_varint(&pos, out.data() + out.size()), c.value);
    EXPECT_EQ(pos, out.data() + out.size());
  }
}

TEST(SSTableVarintTest, RefusesTruncatedAndOverlongInput) {
  const std::vector<std::vector<uint8_t>> bad = {
      {},
      {0x80},
      {0xFF, 0xFF},
      // Bits above 2^64 in the tenth byte.
      {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02},
      // An eleventh byte.
      {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00},
  };
  for (const auto& bytes : bad) {
    const uint8_t* pos = bytes.data();
    EXPECT_FALSE(read_varint(&pos, bytes.data() + bytes.size()).has_value());
    // A refused read must not move the position, even when several bytes were consumed before the
    // failure.
    EXPECT_EQ(pos, bytes.data());
  }
}

}  // namespace
}  // namespace quillon::sstable
