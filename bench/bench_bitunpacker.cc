// Range search over bit-packed values: rows scanned per second for each value
// filter and a few widths.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "engine/bitpacker/bitpacker.h"

namespace quillon {
namespace {

constexpr uint32_t kRows = 1 << 20;

void BM_GetIdsForValueRange(benchmark::State& state, RangeFilter filter) {
  if (filter == RangeFilter::kAvx2 && !avx2_available()) {
    state.SkipWithError("AVX2 is not available on this processor");
    return;
  }
  const auto num_bits = static_cast<uint8_t>(state.range(0));
  const BitUnpacker unpacker(num_bits);
  std::mt19937_64 rng(42);
  std::vector<uint8_t> data;
  BitPacker packer;
  for (uint32_t i = 0; i < kRows; ++i) {
    (void)packer.write(rng() & unpacker.mask(), num_bits, data);
  }
  (void)packer.close(data);
  // About a quarter of the values match, spread over the whole array.
  const uint64_t quarter = unpacker.mask() / 4;
  const ValueRange range{quarter, 2 * quarter};
  // Start off the 8-row grid so the one-by-one head is part of every call.
  const RowRange rows{3, kRows};
  std::vector<uint32_t> out;
  out.reserve(kRows);
  for (auto _ : state) {
    unpacker.get_ids_for_value_range_with(filter, range, rows, data, out);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * (rows.end - rows.start));
  state.counters["hits"] = static_cast<double>(out.size());
}

BENCHMARK_CAPTURE(BM_GetIdsForValueRange, avx2, RangeFilter::kAvx2)
    ->Arg(1)->Arg(7)->Arg(13)->Arg(20)->Arg(32)->Arg(40);
BENCHMARK_CAPTURE(BM_GetIdsForValueRange, scalar, RangeFilter::kScalar)
    ->Arg(1)->Arg(7)->Arg(13)->Arg(20)->Arg(32)->Arg(40);

}  // namespace
}  // namespace quillon

BENCHMARK_MAIN();
