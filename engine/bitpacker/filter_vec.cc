#include "engine/bitpacker/filter_vec.h"

#include <array>

#include "engine/common/panic.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QUILLON_X86 1
#endif

namespace quillon {
namespace {

// Writes every row id and advances the output only past the kept ones, so
// that the loop has no branch per value. values[written] is at or before
// values[k], which has already been read.
size_t filter_scalar(uint32_t low, uint32_t high, uint32_t first_row, uint32_t* values,
                     size_t begin, size_t n, size_t written) {
  for (size_t k = begin; k < n; ++k) {
    const uint32_t v = values[k];
    values[written] = first_row + static_cast<uint32_t>(k);
    written += static_cast<size_t>((v >= low) & (v <= high));
  }
  return written;
}

#ifdef QUILLON_X86

// Entry m lists, in order, the lanes whose bit is set in m; the lanes after
// them are unused. Gathering the row ids through it packs the matches of a
// group of 8 at the front.
constexpr auto kPermutations = [] {
  std::array<std::array<uint8_t, 8>, 256> table{};
  for (uint32_t m = 0; m < 256; ++m) {
    uint32_t j = 0;
    for (uint8_t lane = 0; lane < 8; ++lane) {
      if (m & (1u << lane)) table[m][j++] = lane;
    }
  }
  return table;
}();

__attribute__((target("avx2"))) size_t filter_avx2(uint32_t low, uint32_t high,
                                                    uint32_t first_row, uint32_t* values,
                                                    size_t n) {
  // AVX2 compares only signed lanes; flipping the sign bit of both sides
  // turns that into the unsigned order.
  const __m256i sign = _mm256_set1_epi32(static_cast<int>(0x80000000u));
  const __m256i low_v = _mm256_xor_si256(_mm256_set1_epi32(static_cast<int>(low)), sign);
  const __m256i high_v = _mm256_xor_si256(_mm256_set1_epi32(static_cast<int>(high)), sign);
  const __m256i eight = _mm256_set1_epi32(8);
  __m256i ids = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(first_row)),
                                 _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  size_t written = 0;
  size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    const __m256i v = _mm256_xor_si256(
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(values + k)), sign);
    const __m256i outside =
        _mm256_or_si256(_mm256_cmpgt_epi32(low_v, v), _mm256_cmpgt_epi32(v, high_v));
    const uint32_t mask =
        ~static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(outside))) & 0xFFu;
    const __m256i perm = _mm256_cvtepu8_epi32(
        _mm_loadl_epi64(reinterpret_cast<const __m128i*>(kPermutations[mask].data())));
    // The store covers 8 lanes from `written`, which is at most k: it only
    // overwrites values already read.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(values + written),
                        _mm256_permutevar8x32_epi32(ids, perm));
    written += static_cast<size_t>(__builtin_popcount(mask));
    ids = _mm256_add_epi32(ids, eight);
  }
  return filter_scalar(low, high, first_row, values, k, n, written);
}

#endif  // QUILLON_X86

}  // namespace

bool avx2_available() {
#ifdef QUILLON_X86
  static const bool available = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return available;
#else
  return false;
#endif
}

size_t filter_vec_in_place(RangeFilter filter, uint32_t low, uint32_t high, uint32_t first_row,
                           uint32_t* values, size_t n) {
  if (filter == RangeFilter::kAvx2) {
    if (!avx2_available()) panic("AVX2 is not available on this processor");
#ifdef QUILLON_X86
    return filter_avx2(low, high, first_row, values, n);
#endif
  }
  return filter_scalar(low, high, first_row, values, 0, n, 0);
}

}  // namespace quillon
