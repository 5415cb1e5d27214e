/*
 * Checks the in-place range filter, scalar and, where the processor has it, AVX2, against a plain
 * loop that appends the kept row ids to a new vector; the fixed seed makes every run draw the same
 * values.
 */
#include "engine/bitpacker/filter_vec.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace quillon {
namespace {

std::vector<uint32_t> reference(uint32_t low, uint32_t high, uint32_t first_row,
                                const std::vector<uint32_t>& values) {
  std::vector<uint32_t> ids;
  for (uint32_t k = 0; k < values.size(); ++k) {
    if (low <= values[k] && values[k] <= high) ids.push_back(first_row + k);
  }
  return ids;
}

// Values on both sides of 2^31 check that the vector compare is unsigned;
// lengths around multiples of 8 check the scalar tail after the groups.
TEST(FilterVecTest, BothFiltersMatchTheReference) {
  std::vector<RangeFilter> filters{RangeFilter::kScalar};
  if (avx2_available()) filters.push_back(RangeFilter::kAvx2);
  std::mt19937 rng(11);
  const std::vector<uint32_t> specials{0, 1, 0x7FFFFFFF, 0x80000000, 0x80000001, UINT32_MAX - 1,
                                       UINT32_MAX};
  struct Range {
    uint32_t low, high;
  };
  // The last two ranges have low above high, so no value matches and the expected list is empty.
  const std::vector<Range> ranges{
      {0, UINT32_MAX},          {0, 0},          {UINT32_MAX, UINT32_MAX}, {0x7FFFFFFF, 0x80000000},
      {0x80000000, UINT32_MAX}, {0, 0x7FFFFFFF}, {1, UINT32_MAX - 1},      {10, 9},
      {UINT32_MAX, 0},
  };
  // With 37 values the vector loop takes four groups of 8 and leaves 5 to the scalar tail.
  for (size_t n : {0u, 1u, 7u, 8u, 9u, 16u, 37u, 200u}) {
    std::vector<uint32_t> values(n);
    for (auto& v : values) v = specials[rng() % specials.size()];
    for (Range r : ranges) {
      for (uint32_t first_row : {0u, 13u, 0xFFFFFF00u}) {
        const auto expected = reference(r.low, r.high, first_row, values);
        for (RangeFilter filter : filters) {
          // The filter overwrites its input with row ids, so each run needs a fresh copy; cutting
          // it to the returned count drops the leftovers behind the kept ids.
          std::vector<uint32_t> work = values;
          work.resize(filter_vec_in_place(filter, r.low, r.high, first_row, work.data(), n));
          ASSERT_EQ(work, expected) << "n " << n << " range [" << r.low << ", " << r.high
                                    << "] filter " << static_cast<int>(filter);
        }
      }
    }
  }
}

}  // namespace
}  // namespace quillon
