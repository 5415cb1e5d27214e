// SSE2 and AVX2 kernels of the 128-value block, unrolled per width.
//
// SSE2: the block is 32 registers of four consecutive values (value i in
// lane i mod 4), and lane L of the packed words is exactly lane L of a
// register, so packing register j is one shift into the current word and,
// when the word overflows, one shift of the rest into the next. Every shift
// count is a compile-time constant of (width, j).
//
// AVX2: a 256-bit register carries two such 128-bit streams at once: the
// low half walks values j = 0..15 of every lane, the high half values
// j = 16..31. For an even width both halves sit on whole words (the high
// stream starts at word b / 2) and the two halves share every shift count.
// For an odd width the high stream starts in the middle of word (b − 1) / 2;
// it is realigned through a small buffer of words shifted by 16 bits, so the
// same unrolled code serves both halves.
//
// Sorted decoding adds the deltas up inside each register (two shifted adds)
// and carries the last value of one register into the next. In the AVX2
// kernels the high stream's chain starts at 0 and is moved up by value 63 at
// the end.
#include <cstring>
#include <utility>

#include "engine/postings/block_codec.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QUILLON_BLOCK_X86 1
#endif

namespace quillon {

#ifdef QUILLON_BLOCK_X86

namespace {

// ---- SSE2 ----

template <int B>
inline __m128i sse2_mask() {
  if constexpr (B >= 32) {
    return _mm_set1_epi32(-1);
  } else {
    return _mm_set1_epi32(static_cast<int>((1u << B) - 1));
  }
}

template <int B, int J>
inline void sse2_pack_step(const __m128i* in, __m128i* out, __m128i& acc) {
  constexpr int kBit = J * B;
  constexpr int kWord = kBit / 32;
  constexpr int kShift = kBit % 32;
  const __m128i v = _mm_loadu_si128(in + J);
  if constexpr (kShift == 0) {
    acc = v;
  } else {
    acc = _mm_or_si128(acc, _mm_slli_epi32(v, kShift));
  }
  if constexpr (kShift + B >= 32) {
    _mm_storeu_si128(out + kWord, acc);
    if constexpr (kShift + B > 32) acc = _mm_srli_epi32(v, 32 - kShift);
  }
}

template <int B, int... J>
inline void sse2_pack_impl(const uint32_t* in, uint8_t* out, std::integer_sequence<int, J...>) {
  const __m128i* pin = reinterpret_cast<const __m128i*>(in);
  __m128i* pout = reinterpret_cast<__m128i*>(out);
  __m128i acc = _mm_setzero_si128();
  (sse2_pack_step<B, J>(pin, pout, acc), ...);
}

template <int B>
void sse2_pack(const uint32_t* in, uint8_t* out) {
  if constexpr (B > 0) sse2_pack_impl<B>(in, out, std::make_integer_sequence<int, 32>{});
}

// Value register J of the stream whose current word register is `w` (the
// word holding bit J × B on entry); steps `w` to the next word when done.
// `kLast` is the last register of the stream, after which nothing is read.
template <int B, int J, int kLast>
inline __m128i sse2_unpack_step(const __m128i* in, __m128i& w, __m128i mask) {
  constexpr int kBit = J * B;
  constexpr int kWord = kBit / 32;
  constexpr int kShift = kBit % 32;
  if constexpr (B == 0) {
    return _mm_setzero_si128();
  } else if constexpr (kShift + B < 32) {
    if constexpr (kShift == 0) {
      return _mm_and_si128(w, mask);
    } else {
      return _mm_and_si128(_mm_srli_epi32(w, kShift), mask);
    }
  } else if constexpr (kShift + B == 32) {
    const __m128i v = kShift == 0 ? w : _mm_srli_epi32(w, kShift);
    if constexpr (J < kLast) w = _mm_loadu_si128(in + kWord + 1);
    return v;
  } else {
    const __m128i next = _mm_loadu_si128(in + kWord + 1);
    const __m128i v = _mm_and_si128(_mm_or_si128(_mm_srli_epi32(w, kShift), _mm_slli_epi32(next, 32 - kShift)), mask);
    w = next;
    return v;
  }
}

template <int B, int... J>
inline void sse2_unpack_impl(const uint8_t* in, uint32_t* out, std::integer_sequence<int, J...>) {
  const __m128i* pin = reinterpret_cast<const __m128i*>(in);
  __m128i* pout = reinterpret_cast<__m128i*>(out);
  const __m128i mask = sse2_mask<B>();
  __m128i w = B > 0 ? _mm_loadu_si128(pin) : _mm_setzero_si128();
  (_mm_storeu_si128(pout + J, sse2_unpack_step<B, J, 31>(pin, w, mask)), ...);
}

template <int B>
void sse2_unpack(const uint8_t* in, uint32_t* out) {
  sse2_unpack_impl<B>(in, out, std::make_integer_sequence<int, 32>{});
}

// Four consecutive outputs from four deltas and the running total (the
// previous output in every lane), which then moves on by the four deltas.
// Only that one addition lies on the chain from register to register.
inline __m128i sse2_prefix(__m128i d, __m128i step, __m128i& carry) {
  d = _mm_add_epi32(d, step);
  d = _mm_add_epi32(d, _mm_slli_si128(d, 4));
  d = _mm_add_epi32(d, _mm_slli_si128(d, 8));
  const __m128i out = _mm_add_epi32(d, carry);
  carry = _mm_add_epi32(carry, _mm_shuffle_epi32(d, 0xFF));
  return out;
}

template <int B, int... J>
inline void sse2_unpack_delta_impl(uint32_t initial, uint32_t step, const uint8_t* in, uint32_t* out,
                                   std::integer_sequence<int, J...>) {
  const __m128i* pin = reinterpret_cast<const __m128i*>(in);
  __m128i* pout = reinterpret_cast<__m128i*>(out);
  const __m128i mask = sse2_mask<B>();
  const __m128i stepv = _mm_set1_epi32(static_cast<int>(step));
  __m128i w = B > 0 ? _mm_loadu_si128(pin) : _mm_setzero_si128();
  __m128i carry = _mm_set1_epi32(static_cast<int>(initial));
  (_mm_storeu_si128(pout + J, sse2_prefix(sse2_unpack_step<B, J, 31>(pin, w, mask), stepv, carry)), ...);
}

template <int B>
void sse2_unpack_delta(uint32_t initial, uint32_t step, const uint8_t* in, uint32_t* out) {
  sse2_unpack_delta_impl<B>(initial, step, in, out, std::make_integer_sequence<int, 32>{});
}

template <size_t... B>
constexpr BlockCodec::Kernels make_sse2_kernels(std::index_sequence<B...>) {
  return BlockCodec::Kernels{
      {&sse2_pack<static_cast<int>(B)>...},
      {&sse2_unpack<static_cast<int>(B)>...},
      {&sse2_unpack_delta<static_cast<int>(B)>...},
  };
}

constexpr BlockCodec::Kernels kSse2Kernels = make_sse2_kernels(std::make_index_sequence<33>{});

}  // namespace

// ---- AVX2 ----

#pragma GCC push_options
#pragma GCC target("avx2")

namespace {

// The two 128-bit registers a (low half) and b (high half) as one.
inline __m256i avx2_join(__m128i a, __m128i b) { return _mm256_inserti128_si256(_mm256_castsi128_si256(a), b, 1); }

inline __m256i avx2_load2(const __m128i* lo, const __m128i* hi) {
  return avx2_join(_mm_loadu_si128(lo), _mm_loadu_si128(hi));
}

template <int B>
inline __m256i avx2_mask() {
  if constexpr (B >= 32) {
    return _mm256_set1_epi32(-1);
  } else {
    return _mm256_set1_epi32(static_cast<int>((1u << B) - 1));
  }
}

// The high stream of an odd width, realigned: word k of the result holds the
// stream's bits 32k to 32k + 31, which start 16 bits into word h + k of the
// block (h = (B − 1) / 2). Its last word holds only 16 bits.
template <int B>
inline void avx2_realign_high(const __m128i* in, __m128i* out) {
  constexpr int kH = (B - 1) / 2;
  for (int k = 0; k < kH; ++k) {
    out[k] = _mm_or_si128(_mm_srli_epi32(_mm_loadu_si128(in + kH + k), 16),
                          _mm_slli_epi32(_mm_loadu_si128(in + kH + k + 1), 16));
  }
  out[kH] = _mm_srli_epi32(_mm_loadu_si128(in + 2 * kH), 16);
}

template <int B, int J>
inline void avx2_pack_step(const __m128i* in, __m128i* lo_out, __m128i* hi_out, __m256i& acc) {
  constexpr int kBit = J * B;
  constexpr int kWord = kBit / 32;
  constexpr int kShift = kBit % 32;
  const __m256i v = avx2_load2(in + J, in + 16 + J);
  if constexpr (kShift == 0) {
    acc = v;
  } else {
    acc = _mm256_or_si256(acc, _mm256_slli_epi32(v, kShift));
  }
  if constexpr (kShift + B >= 32) {
    _mm_storeu_si128(lo_out + kWord, _mm256_castsi256_si128(acc));
    _mm_storeu_si128(hi_out + kWord, _mm256_extracti128_si256(acc, 1));
    if constexpr (kShift + B > 32) acc = _mm256_srli_epi32(v, 32 - kShift);
  }
}

template <int B, int... J>
inline void avx2_pack_impl(const uint32_t* in, uint8_t* out, std::integer_sequence<int, J...>) {
  const __m128i* pin = reinterpret_cast<const __m128i*>(in);
  __m128i* pout = reinterpret_cast<__m128i*>(out);
  __m256i acc = _mm256_setzero_si256();
  if constexpr (B % 2 == 0) {
    (avx2_pack_step<B, J>(pin, pout, pout + B / 2, acc), ...);
  } else {
    constexpr int kH = (B - 1) / 2;
    __m128i high[kH + 1];
    (avx2_pack_step<B, J>(pin, pout, high, acc), ...);
    // Both streams end 16 bits into their word kH.
    _mm_storeu_si128(pout + kH, _mm256_castsi256_si128(acc));
    high[kH] = _mm256_extracti128_si256(acc, 1);
    _mm_storeu_si128(pout + kH, _mm_or_si128(_mm_loadu_si128(pout + kH), _mm_slli_epi32(high[0], 16)));
    for (int k = 1; k <= kH; ++k) {
      _mm_storeu_si128(pout + kH + k, _mm_or_si128(_mm_srli_epi32(high[k - 1], 16), _mm_slli_epi32(high[k], 16)));
    }
  }
}

template <int B>
void avx2_pack(const uint32_t* in, uint8_t* out) {
  if constexpr (B > 0) avx2_pack_impl<B>(in, out, std::make_integer_sequence<int, 16>{});
}

template <int B, int J>
inline __m256i avx2_unpack_step(const __m128i* lo, const __m128i* hi, __m256i& w, __m256i mask) {
  constexpr int kBit = J * B;
  constexpr int kWord = kBit / 32;
  constexpr int kShift = kBit % 32;
  if constexpr (B == 0) {
    return _mm256_setzero_si256();
  } else if constexpr (kShift + B < 32) {
    if constexpr (kShift == 0) {
      return _mm256_and_si256(w, mask);
    } else {
      return _mm256_and_si256(_mm256_srli_epi32(w, kShift), mask);
    }
  } else if constexpr (kShift + B == 32) {
    const __m256i v = kShift == 0 ? w : _mm256_srli_epi32(w, kShift);
    if constexpr (J < 15) w = avx2_load2(lo + kWord + 1, hi + kWord + 1);
    return v;
  } else {
    const __m256i next = avx2_load2(lo + kWord + 1, hi + kWord + 1);
    const __m256i v =
        _mm256_and_si256(_mm256_or_si256(_mm256_srli_epi32(w, kShift), _mm256_slli_epi32(next, 32 - kShift)), mask);
    w = next;
    return v;
  }
}

inline void avx2_store_halves(uint32_t* out, int j, __m256i v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * j), _mm256_castsi256_si128(v));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 64 + 4 * j), _mm256_extracti128_si256(v, 1));
}

template <int B, int... J>
inline void avx2_unpack_streams(const __m128i* lo, const __m128i* hi, uint32_t* out,
                                std::integer_sequence<int, J...>) {
  const __m256i mask = avx2_mask<B>();
  __m256i w = avx2_load2(lo, hi);
  (avx2_store_halves(out, J, avx2_unpack_step<B, J>(lo, hi, w, mask)), ...);
}

template <int B>
void avx2_unpack(const uint8_t* in, uint32_t* out) {
  if constexpr (B == 0) {
    (void)in;
    const __m256i zero = _mm256_setzero_si256();
    for (int k = 0; k < 16; ++k) _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 8 * k), zero);
  } else {
    const __m128i* pin = reinterpret_cast<const __m128i*>(in);
    if constexpr (B % 2 == 0) {
      avx2_unpack_streams<B>(pin, pin + B / 2, out, std::make_integer_sequence<int, 16>{});
    } else {
      __m128i high[(B + 1) / 2];
      avx2_realign_high<B>(pin, high);
      avx2_unpack_streams<B>(pin, high, out, std::make_integer_sequence<int, 16>{});
    }
  }
}

// sse2_prefix on both halves at once: each half carries its own chain.
inline __m256i avx2_prefix(__m256i d, __m256i step, __m256i& carry) {
  d = _mm256_add_epi32(d, step);
  d = _mm256_add_epi32(d, _mm256_slli_si256(d, 4));
  d = _mm256_add_epi32(d, _mm256_slli_si256(d, 8));
  const __m256i out = _mm256_add_epi32(d, carry);
  carry = _mm256_add_epi32(carry, _mm256_shuffle_epi32(d, 0xFF));
  return out;
}

template <int B, int... J>
inline void avx2_unpack_delta_streams(uint32_t initial, uint32_t step, const __m128i* lo, const __m128i* hi,
                                      uint32_t* out, std::integer_sequence<int, J...>) {
  const __m256i mask = avx2_mask<B>();
  const __m256i stepv = _mm256_set1_epi32(static_cast<int>(step));
  __m256i w = B > 0 ? avx2_load2(lo, hi) : _mm256_setzero_si256();
  const int init = static_cast<int>(initial);
  // The low chain starts at `initial`, the high one at 0.
  __m256i carry = _mm256_setr_epi32(init, init, init, init, 0, 0, 0, 0);
  (avx2_store_halves(out, J, avx2_prefix(avx2_unpack_step<B, J>(lo, hi, w, mask), stepv, carry)), ...);
  // Every high output still lacks value 63, where the low chain ended.
  const __m128i base = _mm256_castsi256_si128(carry);
  __m128i* high = reinterpret_cast<__m128i*>(out + 64);
  for (int k = 0; k < 16; ++k) _mm_storeu_si128(high + k, _mm_add_epi32(_mm_loadu_si128(high + k), base));
}

template <int B>
void avx2_unpack_delta(uint32_t initial, uint32_t step, const uint8_t* in, uint32_t* out) {
  const __m128i* pin = reinterpret_cast<const __m128i*>(in);
  if constexpr (B % 2 == 0) {
    avx2_unpack_delta_streams<B>(initial, step, pin, pin + B / 2, out, std::make_integer_sequence<int, 16>{});
  } else {
    __m128i high[(B + 1) / 2];
    avx2_realign_high<B>(pin, high);
    avx2_unpack_delta_streams<B>(initial, step, pin, high, out, std::make_integer_sequence<int, 16>{});
  }
}

template <size_t... B>
constexpr BlockCodec::Kernels make_avx2_kernels(std::index_sequence<B...>) {
  return BlockCodec::Kernels{
      {&avx2_pack<static_cast<int>(B)>...},
      {&avx2_unpack<static_cast<int>(B)>...},
      {&avx2_unpack_delta<static_cast<int>(B)>...},
  };
}

constexpr BlockCodec::Kernels kAvx2Kernels = make_avx2_kernels(std::make_index_sequence<33>{});

}  // namespace

#pragma GCC pop_options

namespace block_codec_internal {

const BlockCodec::Kernels* sse2_kernels() { return &kSse2Kernels; }

const BlockCodec::Kernels* avx2_kernels() {
  static const bool available = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return available ? &kAvx2Kernels : nullptr;
}

}  // namespace block_codec_internal

#else  // !QUILLON_BLOCK_X86

namespace block_codec_internal {
const BlockCodec::Kernels* sse2_kernels() { return nullptr; }
const BlockCodec::Kernels* avx2_kernels() { return nullptr; }
}  // namespace block_codec_internal

#endif

}  // namespace quillon
