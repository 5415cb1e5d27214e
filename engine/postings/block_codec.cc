/*
 * Packs and unpacks 128-value blocks through tables of function pointers indexed by bit width, and
 * supplies the portable table built from plain integer code. A BlockCodec picks its table in the
 * constructor; its methods then select an entry and call it. Compressing turns sorted input into
 * deltas first, measures the width and returns it, and the caller must keep that width because the
 * packed bytes do not record it. Decompressing needs the same width and, for sorted blocks, the
 * same initial value, and undoes the deltas inside the kernel.
 */
#include "engine/postings/block_codec.h"

#include <bit>
#include <cstring>
#include <string>
#include <utility>

#include "engine/common/panic.h"

namespace quillon {

namespace {

// Built from single bytes, so the result depends neither on the host's byte order nor on the
// alignment of `in`.
uint32_t load_word(const uint8_t* in, uint32_t group, uint32_t lane) {
  const uint8_t* p = in + 16 * group + 4 * lane;
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

void store_word(uint8_t* out, uint32_t group, uint32_t lane, uint32_t word) {
  uint8_t* p = out + 16 * group + 4 * lane;
  p[0] = static_cast<uint8_t>(word);
  p[1] = static_cast<uint8_t>(word >> 8);
  p[2] = static_cast<uint8_t>(word >> 16);
  p[3] = static_cast<uint8_t>(word >> 24);
}

// Width 32 needs its own case: shifting a 32-bit value by 32 is undefined.
constexpr uint32_t width_mask(uint32_t b) { return b >= 32 ? 0xFFFFFFFFu : (1u << b) - 1; }

// The reference layout, one lane bit stream at a time: lane L is filled
// through a 64-bit accumulator that spills a word each time 32 bits are due.
template <uint32_t B>
void pack_scalar(const uint32_t* in, uint8_t* out) {
  if constexpr (B == 0) {
    (void)in;
    (void)out;
  } else {
    for (uint32_t lane = 0; lane < 4; ++lane) {
      uint64_t acc = 0;
      uint32_t filled = 0;
      uint32_t group = 0;
      for (uint32_t j = 0; j < 32; ++j) {
        // `filled` is at most 31 here, so even a 32-bit value fits in the 64-bit accumulator. At
        // width 7, value 4 of a lane lands on bits 28 to 34: the word is stored and 3 bits stay
        // behind for the next. No flush follows the loop, since 32 values of B bits end exactly on
        // a word boundary.
        acc |= static_cast<uint64_t>(in[4 * j + lane] & width_mask(B)) << filled;
        filled += B;
        if (filled >= 32) {
          store_word(out, group++, lane, static_cast<uint32_t>(acc));
          acc >>= 32;
          filled -= 32;
        }
      }
    }
  }
}

template <uint32_t B>
void unpack_scalar(const uint8_t* in, uint32_t* out) {
  if constexpr (B == 0) {
    (void)in;
    std::memset(out, 0, POSTINGS_BLOCK_LEN * sizeof(uint32_t));
  } else {
    for (uint32_t lane = 0; lane < 4; ++lane) {
      for (uint32_t j = 0; j < 32; ++j) {
        const uint32_t bit = j * B;
        const uint32_t word = bit / 32;
        const uint32_t shift = bit % 32;
        uint64_t v = load_word(in, word, lane) >> shift;
        // The next word is read just when the value straddles, which also keeps the last read
        // inside the block. At width 7, value 31 starts at bit 217, word 6 shift 25, and ends at
        // bit 32 of that word; word 7 would lie past the 112 bytes.
        if (shift + B > 32) v |= static_cast<uint64_t>(load_word(in, word + 1, lane)) << (32 - shift);
        out[4 * j + lane] = static_cast<uint32_t>(v) & width_mask(B);
      }
    }
  }
}

template <uint32_t B>
void unpack_delta_scalar(uint32_t initial, uint32_t step, const uint8_t* in, uint32_t* out) {
  unpack_scalar<B>(in, out);
  uint32_t previous = initial;
  for (size_t i = 0; i < POSTINGS_BLOCK_LEN; ++i) {
    // Wrapping is relied on: from UINT32_MAX with step 1, a stored 10 gives document 10.
    previous += out[i] + step;
    out[i] = previous;
  }
}

template <size_t... B>
constexpr BlockCodec::Kernels make_scalar_kernels(std::index_sequence<B...>) {
  return BlockCodec::Kernels{
      {&pack_scalar<B>...},
      {&unpack_scalar<B>...},
      {&unpack_delta_scalar<B>...},
  };
}

// 33 entries, because widths 0 and 32 are both valid.
constexpr BlockCodec::Kernels kScalarKernels = make_scalar_kernels(std::make_index_sequence<33>{});

// Null stands for a kernel that cannot run here; the availability check and the constructor both
// rest on that.
const BlockCodec::Kernels* kernels_of(BlockKernel kernel) {
  switch (kernel) {
    case BlockKernel::kScalar:
      return block_codec_internal::scalar_kernels();
    case BlockKernel::kSse2:
      return block_codec_internal::sse2_kernels();
    case BlockKernel::kAvx2:
      return block_codec_internal::avx2_kernels();
  }
  return nullptr;
}

// The deltas of a sorted block against `initial`, less `step` each.
void deltas(uint32_t initial, uint32_t step, const uint32_t* in, uint32_t* out) {
  out[0] = in[0] - initial - step;
  // `out` must not overlap `in`: each step reads the original predecessor, which an in-place pass
  // would already have replaced by its delta.
  for (size_t i = 1; i < POSTINGS_BLOCK_LEN; ++i) out[i] = in[i] - in[i - 1] - step;
}

// The width indexes a 33-entry table, so a caller's value is checked before the lookup.
// Compressing needs no check, as block_num_bits cannot exceed 32.
void check_width(uint8_t num_bits) {
  if (num_bits > 32) panic("bit width of a 128-value block above 32");
}

}  // namespace

namespace block_codec_internal {
const BlockCodec::Kernels* scalar_kernels() { return &kScalarKernels; }
}  // namespace block_codec_internal

const char* block_kernel_name(BlockKernel kernel) {
  switch (kernel) {
    case BlockKernel::kScalar:
      return "scalar";
    case BlockKernel::kSse2:
      return "sse2";
    case BlockKernel::kAvx2:
      return "avx2";
  }
  return "unknown";
}

bool block_kernel_available(BlockKernel kernel) { return kernels_of(kernel) != nullptr; }

BlockKernel best_block_kernel() {
  static const BlockKernel best = [] {
    if (block_kernel_available(BlockKernel::kAvx2)) return BlockKernel::kAvx2;
    if (block_kernel_available(BlockKernel::kSse2)) return BlockKernel::kSse2;
    return BlockKernel::kScalar;
  }();
  return best;
}

uint8_t block_num_bits(const uint32_t* values) {
  uint32_t acc = 0;
  for (size_t i = 0; i < POSTINGS_BLOCK_LEN; ++i) acc |= values[i];
  // An all-zero block has 32 leading zeros and so width 0; values 0 to 127 OR to 127, with 25
  // leading zeros, giving 7.
  return static_cast<uint8_t>(32 - std::countl_zero(acc));
}

BlockCodec::BlockCodec() : BlockCodec(best_block_kernel()) {}

BlockCodec::BlockCodec(BlockKernel kernel) : kernel_(kernel), kernels_(kernels_of(kernel)) {
  if (kernels_ == nullptr) {
    panic(std::string("the ") + block_kernel_name(kernel) + " block kernel is not available on this processor");
  }
}

uint8_t BlockCodec::compress(const uint32_t* in, uint8_t* out) const {
  const uint8_t num_bits = block_num_bits(in);
  kernels_->pack[num_bits](in, out);
  return num_bits;
}

uint8_t BlockCodec::compress_sorted(uint32_t initial, const uint32_t* in, uint8_t* out) const {
  alignas(32) uint32_t d[POSTINGS_BLOCK_LEN];
  deltas(initial, 0, in, d);
  return compress(d, out);
}

uint8_t BlockCodec::compress_strictly_sorted(uint32_t initial, const uint32_t* in, uint8_t* out) const {
  alignas(32) uint32_t d[POSTINGS_BLOCK_LEN];
  // A value equal to its predecessor wraps to 0xFFFFFFFF here and forces width 32. The block still
  // decodes correctly, but takes the full 512 bytes.
  deltas(initial, 1, in, d);
  return compress(d, out);
}

size_t BlockCodec::decompress(const uint8_t* in, uint8_t num_bits, uint32_t* out) const {
  check_width(num_bits);
  kernels_->unpack[num_bits](in, out);
  return compressed_block_size(num_bits);
}

size_t BlockCodec::decompress_sorted(uint32_t initial, const uint8_t* in, uint8_t num_bits, uint32_t* out) const {
  check_width(num_bits);
  kernels_->unpack_delta[num_bits](initial, 0, in, out);
  return compressed_block_size(num_bits);
}

size_t BlockCodec::decompress_strictly_sorted(uint32_t initial, const uint8_t* in, uint8_t num_bits,
                                              uint32_t* out) const {
  check_width(num_bits);
  kernels_->unpack_delta[num_bits](initial, 1, in, out);
  return compressed_block_size(num_bits);
}

}  // namespace quillon
