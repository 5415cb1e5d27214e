// Column values over a million rows, per codec: random get rate and
// value-range search throughput (rows scanned per second).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "engine/columnar/column_values.h"

namespace quillon {
namespace {

constexpr uint32_t kRows = 1'000'000;

// Values shaped so that the codec choice lands on the named codec.
std::shared_ptr<const ColumnValues<uint64_t>> make_column(ColumnCodecType codec) {
  std::mt19937_64 rng(42);
  std::vector<uint64_t> vals;
  vals.reserve(kRows);
  for (uint32_t i = 0; i < kRows; ++i) {
    switch (codec) {
      case ColumnCodecType::kBitpacked:
        vals.push_back(rng() % 100000);
        break;
      case ColumnCodecType::kLinear:
        vals.push_back(uint64_t{3} * i + rng() % 8);
        break;
      case ColumnCodecType::kBlockwiseLinear:
        vals.push_back((i / 512) * 1000003 + uint64_t{7} * i + rng() % 16);
        break;
    }
  }
  const std::span<const ColumnCodecType> codecs =
      codec == ColumnCodecType::kLinear ? std::span<const ColumnCodecType>(kStartOffsetCodecs)
                                        : std::span<const ColumnCodecType>(kColumnValuesCodecs);
  std::vector<uint8_t> bytes;
  (void)column_values::serialize_u64_based_column_values(iterable_of(vals), codecs, bytes);
  if (bytes.empty() || bytes[0] != static_cast<uint8_t>(codec)) return nullptr;
  auto loaded = column_values::load_u64_based_column_values(OwnedBytes::from_vec(std::move(bytes)));
  return loaded.ok() ? loaded.value() : nullptr;
}

void BM_RandomGet(benchmark::State& state, ColumnCodecType codec) {
  const auto column = make_column(codec);
  if (!column) {
    state.SkipWithError("the values did not choose the intended codec");
    return;
  }
  std::mt19937 rng(7);
  std::vector<uint32_t> rows(4096);
  for (uint32_t& r : rows) r = rng() % kRows;
  uint64_t sum = 0;
  for (auto _ : state) {
    for (uint32_t r : rows) sum += column->get_val(r);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(rows.size()));
}

void BM_ValueRange(benchmark::State& state, ColumnCodecType codec) {
  const auto column = make_column(codec);
  if (!column) {
    state.SkipWithError("the values did not choose the intended codec");
    return;
  }
  // About a quarter of the values.
  const uint64_t span = column->max_value() - column->min_value();
  const uint64_t low = column->min_value() + span / 4;
  const uint64_t high = low + span / 4;
  std::vector<uint32_t> hits;
  hits.reserve(kRows);
  for (auto _ : state) {
    hits.clear();
    column->get_row_ids_for_value_range(low, high, RowRange{0, kRows}, hits);
    benchmark::DoNotOptimize(hits.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kRows);
  state.counters["hits"] = static_cast<double>(hits.size());
}

BENCHMARK_CAPTURE(BM_RandomGet, bitpacked, ColumnCodecType::kBitpacked);
BENCHMARK_CAPTURE(BM_RandomGet, linear, ColumnCodecType::kLinear);
BENCHMARK_CAPTURE(BM_RandomGet, blockwise_linear, ColumnCodecType::kBlockwiseLinear);
BENCHMARK_CAPTURE(BM_ValueRange, bitpacked, ColumnCodecType::kBitpacked);
BENCHMARK_CAPTURE(BM_ValueRange, linear, ColumnCodecType::kLinear);
BENCHMARK_CAPTURE(BM_ValueRange, blockwise_linear, ColumnCodecType::kBlockwiseLinear);

}  // namespace
}  // namespace quillon

BENCHMARK_MAIN();
