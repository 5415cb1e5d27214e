/*
 * Runs each kernel the processor supports against expected bytes and round trips. The expected
 * bytes come from hand-worked vectors or from a slow bit-by-bit model of the layout, so kernels
 * are compared with the format itself and not just with one another. Random blocks of every width
 * from 0 to 32 go through all three codings, and separate tests pin down width 0, the choice of
 * predecessor and the reporting of available kernels.
 */
#include "engine/postings/block_codec.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include "engine/common/panic.h"

namespace quillon {
namespace {

using Block = std::array<uint32_t, POSTINGS_BLOCK_LEN>;

// The layout written out bit by bit, independently of every kernel: bit t of
// lane L is bit t mod 32 of the u32 at byte 16 × (t div 32) + 4 × L.
std::vector<uint8_t> layout_by_bits(const Block& values, uint32_t b) {
  std::vector<uint8_t> out(16 * b, 0);
  for (uint32_t i = 0; i < POSTINGS_BLOCK_LEN; ++i) {
    const uint32_t lane = i % 4;
    const uint32_t j = i / 4;
    for (uint32_t k = 0; k < b; ++k) {
      if (((values[i] >> k) & 1) == 0) continue;
      const uint32_t t = j * b + k;
      // At width 7, bit 5 of value 17 (lane 1, j = 4) is stream bit 33: second group, lane 1, byte
      // 20, bit 1 of that byte.
      const uint32_t byte = 16 * (t / 32) + 4 * lane + (t % 32) / 8;
      out[byte] |= static_cast<uint8_t>(1u << (t % 8));
    }
  }
  return out;
}

// Unavailable kernels are left out because constructing a codec for one panics.
std::vector<BlockKernel> available_kernels() {
  std::vector<BlockKernel> kernels;
  for (BlockKernel k : {BlockKernel::kScalar, BlockKernel::kSse2, BlockKernel::kAvx2}) {
    if (block_kernel_available(k)) kernels.push_back(k);
  }
  return kernels;
}

// Random values of a known width: the mask caps it at b, and the forced top bit keeps it from
// coming out smaller, so tests can demand that compress returns exactly b.
Block random_block(std::mt19937& rng, uint32_t b) {
  Block values{};
  const uint32_t mask = b >= 32 ? 0xFFFFFFFFu : (1u << b) - 1;
  for (auto& v : values) v = rng() & mask;
  // Make the width exact: one value carries the top bit.
  if (b > 0) values[rng() % POSTINGS_BLOCK_LEN] |= 1u << (b - 1);
  return values;
}

TEST(BlockCodecTest, HandCheckedVectors) {
  for (BlockKernel kernel : available_kernels()) {
    SCOPED_TRACE(block_kernel_name(kernel));
    const BlockCodec codec(kernel);

    Block counting{};
    for (uint32_t i = 0; i < POSTINGS_BLOCK_LEN; ++i) counting[i] = i;
    uint8_t out[512];
    ASSERT_EQ(codec.compress(counting.data(), out), 7);
    // The first word holds lane 0's values 0, 4, 8, 12 and the low bits of 16, at shifts 0, 7, 14,
    // 21 and 28. That sums to 0x01820200, stored low byte first as 00 02 82 01.
    const std::vector<uint8_t> head = {0x00, 0x02, 0x82, 0x01, 0x81, 0x42, 0xa2, 0x11,
                                       0x02, 0x83, 0xc2, 0x21, 0x83, 0xc3, 0xe2, 0x31};
    EXPECT_EQ(std::vector<uint8_t>(out, out + 16), head);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 112), layout_by_bits(counting, 7));

    // The first strictly sorted block of a term: docs 10, 12, ..., 264 from
    // the initial value u32::MAX give the deltas 10, 1, 1, ...
    Block docs{};
    for (uint32_t i = 0; i < POSTINGS_BLOCK_LEN; ++i) docs[i] = 10 + 2 * i;
    ASSERT_EQ(codec.compress_strictly_sorted(UINT32_MAX, docs.data(), out), 4);
    // At width 4 each byte holds two deltas of one lane, so a pair of ones is 0x11. The first byte
    // has the delta 10 in its low half and value 4's delta 1 in its high half, hence 0x1a.
    std::vector<uint8_t> expected(64, 0x11);
    expected[0] = 0x1a;
    EXPECT_EQ(std::vector<uint8_t>(out, out + 64), expected);

    Block decoded{};
    EXPECT_EQ(codec.decompress_strictly_sorted(UINT32_MAX, out, 4, decoded.data()), 64u);
    EXPECT_EQ(decoded, docs);
  }
}

TEST(BlockCodecTest, EveryWidthAndCodingMatchesTheBitLayoutOnEveryKernel) {
  // A fixed seed makes the blocks the same on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  const auto kernels = available_kernels();
  for (uint32_t b = 0; b <= 32; ++b) {
    SCOPED_TRACE("width " + std::to_string(b));
    const Block plain = random_block(rng, b);
    // Sorted and strictly sorted inputs whose deltas are exactly `plain`.
    const uint32_t initial = rng();
    Block sorted{};
    Block strictly{};
    uint32_t s = initial;
    uint32_t t = initial;
    for (size_t i = 0; i < POSTINGS_BLOCK_LEN; ++i) {
      // For large widths these sums overflow 32 bits, so the inputs are not really ascending. That
      // is intended: coding and decoding must agree modulo 2^32.
      s += plain[i];
      t += plain[i] + 1;
      sorted[i] = s;
      strictly[i] = t;
    }
    // One expected image serves all three codings, since each of them ends up storing `plain`.
    const std::vector<uint8_t> expected = layout_by_bits(plain, b);
    for (BlockKernel kernel : kernels) {
      SCOPED_TRACE(block_kernel_name(kernel));
      const BlockCodec codec(kernel);
      uint8_t out[512];
      // The width is asserted, not merely expected, because the comparison after it assumes that
      // 16 × b bytes were written.
      ASSERT_EQ(codec.compress(plain.data(), out), b);
      EXPECT_EQ(std::vector<uint8_t>(out, out + 16 * b), expected);
      ASSERT_EQ(codec.compress_sorted(initial, sorted.data(), out), b);
      EXPECT_EQ(std::vector<uint8_t>(out, out + 16 * b), expected);
      ASSERT_EQ(codec.compress_strictly_sorted(initial, strictly.data(), out), b);
      EXPECT_EQ(std::vector<uint8_t>(out, out + 16 * b), expected);

      // Decoders read only 16 × b bytes: give them exactly that many.
      std::vector<uint8_t> exact(expected);
      // Width 0 passes a null pointer, which holds the decoders to not reading any input.
      const uint8_t* in = exact.empty() ? nullptr : exact.data();
      Block decoded{};
      EXPECT_EQ(codec.decompress(in, static_cast<uint8_t>(b), decoded.data()), 16u * b);
      EXPECT_EQ(decoded, plain);
      codec.decompress_sorted(initial, in, static_cast<uint8_t>(b), decoded.data());
      EXPECT_EQ(decoded, sorted);
      codec.decompress_strictly_sorted(initial, in, static_cast<uint8_t>(b), decoded.data());
      EXPECT_EQ(decoded, strictly);
    }
  }
}

TEST(BlockCodecTest, WidthZeroBlocks) {
  for (BlockKernel kernel : available_kernels()) {
    SCOPED_TRACE(block_kernel_name(kernel));
    const BlockCodec codec(kernel);
    Block out{};
    // Filling with 99 first exposes a kernel that leaves the output untouched instead of writing
    // zeros.
    out.fill(99);
    EXPECT_EQ(codec.decompress(nullptr, 0, out.data()), 0u);
    EXPECT_EQ(out, Block{});
    codec.decompress_sorted(41, nullptr, 0, out.data());
    // With no stored deltas the step alone drives the output: step 0 repeats 41, step 1 counts
    // from 42 to 169.
    for (uint32_t v : out) EXPECT_EQ(v, 41u);
    codec.decompress_strictly_sorted(41, nullptr, 0, out.data());
    for (uint32_t i = 0; i < POSTINGS_BLOCK_LEN; ++i) EXPECT_EQ(out[i], 42u + i);

    // Consecutive documents after document 999 need no bits at all.
    Block docs{};
    for (uint32_t i = 0; i < POSTINGS_BLOCK_LEN; ++i) docs[i] = 1000 + i;
    uint8_t packed[512];
    EXPECT_EQ(codec.compress_strictly_sorted(999, docs.data(), packed), 0);
  }
}

TEST(BlockCodecTest, SortedCodingUsesThePreviousValueNotThePreviousLaneValue) {
  // Value i − 1 is the predecessor even across lanes: 0, 1, 2, ... sorted
  // from 0 is all ones at width 1, whereas lane-wise deltas would be 4.
  Block counting{};
  for (uint32_t i = 0; i < POSTINGS_BLOCK_LEN; ++i) counting[i] = i + 1;
  for (BlockKernel kernel : available_kernels()) {
    const BlockCodec codec(kernel);
    uint8_t out[512];
    // Each value exceeds its predecessor by 1, starting with 1 after 0, so the sorted deltas need
    // one bit and the strictly sorted ones none. Lane-wise differences such as 5 − 1 would need
    // three bits.
    EXPECT_EQ(codec.compress_sorted(0, counting.data(), out), 1);
    EXPECT_EQ(codec.compress_strictly_sorted(0, counting.data(), out), 0);
  }
}

TEST(BlockCodecTest, KernelsReportedAndRefusedConsistently) {
  EXPECT_TRUE(block_kernel_available(BlockKernel::kScalar));
  EXPECT_TRUE(block_kernel_available(best_block_kernel()));
  EXPECT_EQ(BlockCodec().kernel(), best_block_kernel());
  // The refusal can be exercised just on a processor without AVX2; elsewhere this part is passed
  // over.
  if (!block_kernel_available(BlockKernel::kAvx2)) {
    EXPECT_THROW(BlockCodec(BlockKernel::kAvx2), Panic);
  }
}

}  // namespace
}  // namespace quillon
