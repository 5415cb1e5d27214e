// Filtering decoded u32 values against a range, in place.
//
// Thread safety: pure functions; the processor check is a process-wide value
// computed once.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/bitpacker/bitpacker.h"

namespace quillon {

// For k in [0, n): keeps first_row + k when low <= values[k] <= high, writing
// the kept row ids to the front of `values` in order. Returns their count.
// Both filters give the same result; kAvx2 panics on a processor without it.
size_t filter_vec_in_place(RangeFilter filter, uint32_t low, uint32_t high, uint32_t first_row,
                           uint32_t* values, size_t n);

}  // namespace quillon
