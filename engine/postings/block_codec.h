// The 128-value bit-packed block shared by postings and positions.
//
// A block holds 128 u32 values at one bit width b (0 to 32) in exactly
// 16 × b bytes: b groups of 16 bytes, each group four little-endian u32 words
// (lanes 0 to 3). Value i belongs to lane i mod 4 as that lane's value
// number j = i div 4; each lane is a bit stream, least significant bit
// first, in which value j occupies bits j·b to j·b + b − 1 (a value may
// straddle two words of its lane). Width 0 stores nothing.
//
// This is not the contiguous layout of the 32-value unpacker in
// engine/bitpacker: a lane of this block is one 32-bit lane of a 128-bit
// register, so a whole register of four consecutive values is packed or
// unpacked with one shift, which is why the two never share kernels.
//
// Three codings:
//   plain            the values themselves;
//   sorted           each value minus its predecessor (value i − 1), the
//                    first minus a given initial value;
//   strictly sorted  each value minus its predecessor minus one, the first
//                    minus the initial value minus one.
// All arithmetic wraps in 32 bits. The width is always the number of
// significant bits of the OR of the stored values.
//
// Kernels: a scalar reference and SSE2 and AVX2 versions unrolled per width;
// the sorted decoders run their prefix sums in registers. The best kernel
// this processor supports is chosen once, at start-up. Every kernel writes
// and reads exactly the same bytes.
//
// Thread safety: pure functions over caller-owned buffers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quillon {

// Documents of a postings block, deltas of a positions block, values of a
// bit-packed block.
inline constexpr size_t POSTINGS_BLOCK_LEN = 128;

// Bytes of a block packed at `num_bits` (0 to 32).
constexpr size_t compressed_block_size(uint8_t num_bits) { return 16 * static_cast<size_t>(num_bits); }

enum class BlockKernel : uint8_t { kScalar, kSse2, kAvx2 };

// "scalar", "sse2", "avx2".
const char* block_kernel_name(BlockKernel kernel);
// Whether this processor can run `kernel`.
bool block_kernel_available(BlockKernel kernel);
// The fastest kernel this processor can run, decided once.
BlockKernel best_block_kernel();

// The number of significant bits of the OR of the 128 values.
uint8_t block_num_bits(const uint32_t* values);

class BlockCodec {
 public:
  // The best kernel of this processor.
  BlockCodec();
  // A given kernel; panics when the processor cannot run it.
  explicit BlockCodec(BlockKernel kernel);

  BlockKernel kernel() const { return kernel_; }

  // Each compressor packs in[0..128) into `out` (room for 16 × 32 = 512
  // bytes) and returns the width it chose; it wrote 16 × width bytes.
  uint8_t compress(const uint32_t* in, uint8_t* out) const;
  uint8_t compress_sorted(uint32_t initial, const uint32_t* in, uint8_t* out) const;
  uint8_t compress_strictly_sorted(uint32_t initial, const uint32_t* in, uint8_t* out) const;

  // Each decompressor reads the 16 × num_bits bytes at `in` (num_bits at
  // most 32) and writes out[0..128); it returns the bytes read.
  size_t decompress(const uint8_t* in, uint8_t num_bits, uint32_t* out) const;
  size_t decompress_sorted(uint32_t initial, const uint8_t* in, uint8_t num_bits, uint32_t* out) const;
  size_t decompress_strictly_sorted(uint32_t initial, const uint8_t* in, uint8_t num_bits, uint32_t* out) const;

  // One table per kernel, indexed by width.
  struct Kernels {
    void (*pack[33])(const uint32_t* in, uint8_t* out);
    void (*unpack[33])(const uint8_t* in, uint32_t* out);
    // Sorted decoding: out[i] = out[i − 1] + value i + step, from `initial`;
    // step 0 is the sorted coding, step 1 the strictly sorted one.
    void (*unpack_delta[33])(uint32_t initial, uint32_t step, const uint8_t* in, uint32_t* out);
  };

 private:
  BlockKernel kernel_;
  const Kernels* kernels_;
};

namespace block_codec_internal {
// Defined beside the kernels; null where the architecture has none.
const BlockCodec::Kernels* scalar_kernels();
const BlockCodec::Kernels* sse2_kernels();
const BlockCodec::Kernels* avx2_kernels();
}  // namespace block_codec_internal

}  // namespace quillon
