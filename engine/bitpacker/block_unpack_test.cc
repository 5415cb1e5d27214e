#include "engine/bitpacker/block_unpack.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "engine/bitpacker/bitpacker.h"
#include "engine/common/panic.h"

namespace quillon {
namespace {

// The block decoder must give what get() reads value by value. Each block
// sits in a buffer of exactly 4 * w bytes, so a read past it shows under the
// address sanitizer.
TEST(BlockUnpackTest, MatchesGetAtEveryWidth) {
  std::mt19937_64 rng(5);
  for (uint8_t w = 0; w <= 32; ++w) {
    SCOPED_TRACE(int{w});
    const BitUnpacker unpacker(w);
    for (int round = 0; round < 4; ++round) {
      std::vector<uint8_t> block(4 * w);
      for (auto& b : block) b = round == 0 ? 0xFF : static_cast<uint8_t>(rng());
      uint32_t out[kBlockLen];
      unpack32(w, block.data(), out);
      for (uint32_t i = 0; i < kBlockLen; ++i) {
        ASSERT_EQ(out[i], unpacker.get(i, block)) << i;
      }
    }
  }
}

TEST(BlockUnpackTest, RejectsWidthsAbove32) {
  const std::vector<uint8_t> block(4 * 33);
  uint32_t out[kBlockLen];
  EXPECT_THROW(unpack32(33, block.data(), out), Panic);
}

}  // namespace
}  // namespace quillon
