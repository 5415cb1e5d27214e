// Fast-field columns over a million rows, per value codec: random `first`
// lookups (items = lookups) and value-range searches over every document
// (items = rows scanned), on full columns built in memory, plus an optional
// column read back from a ".fast" file written by the columnar writer.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <vector>

#include "engine/columnar/column.h"
#include "engine/columnar/column_index.h"
#include "engine/columnar/column_values.h"
#include "engine/columnar/columnar_reader.h"
#include "engine/columnar/columnar_writer.h"
#include "engine/directory/write_ptr.h"

namespace quillon {
namespace {

constexpr uint32_t kRows = 1'000'000;
constexpr size_t kLookups = 4096;

// Values shaped so that the codec choice lands on the named codec.
std::vector<uint64_t> make_values(ColumnCodecType codec) {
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
  return vals;
}

// A full column (one value per row); none when the values did not choose the
// intended codec. Built once per codec: the benchmark functions run several
// times while their iteration counts are calibrated.
const Column<uint64_t>* full_column(ColumnCodecType codec) {
  static std::map<ColumnCodecType, std::optional<Column<uint64_t>>> cache;
  if (const auto it = cache.find(codec); it != cache.end()) return it->second ? &*it->second : nullptr;

  // Linear is a candidate for start offsets only, bitpacked and blockwise
  // linear for column values.
  const std::span<const ColumnCodecType> codecs =
      codec == ColumnCodecType::kLinear ? std::span<const ColumnCodecType>(kStartOffsetCodecs)
                                        : std::span<const ColumnCodecType>(kColumnValuesCodecs);
  const std::vector<uint64_t> vals = make_values(codec);
  std::vector<uint8_t> bytes;
  std::optional<Column<uint64_t>>& slot = cache[codec];
  if (!column_values::serialize_u64_based_column_values(iterable_of(vals), codecs, bytes).ok()) return nullptr;
  if (bytes.empty() || bytes[0] != static_cast<uint8_t>(codec)) return nullptr;
  auto loaded = column_values::load_u64_based_column_values(OwnedBytes::from_vec(std::move(bytes)));
  if (!loaded.ok()) return nullptr;
  slot = Column<uint64_t>{ColumnIndex::full(), std::move(loaded).value()};
  return &*slot;
}

// An optional column from a ".fast" file: about one row in three holds a
// random value.
const Column<uint64_t>* optional_column_from_file() {
  static const std::optional<Column<uint64_t>> column = []() -> std::optional<Column<uint64_t>> {
    std::mt19937_64 rng(11);
    ColumnarWriter writer;
    writer.force_column_type("v", ColumnType::kU64, false);
    for (uint32_t row = 0; row < kRows; ++row) {
      if (rng() % 3 != 0) continue;
      if (!writer.record_numerical(row, "v", NumericalValue::u64(rng() % 100000)).ok()) return std::nullopt;
    }
    auto out = std::make_shared<std::vector<uint8_t>>();
    {
      WritePtr write_ptr(std::make_unique<VecWriter>(out));
      if (!std::move(writer).serialize(kRows, write_ptr).ok()) return std::nullopt;
      if (!write_ptr.terminate().ok()) return std::nullopt;
    }
    auto reader = ColumnarReader::open(FileSlice::from_bytes(OwnedBytes::from_vec(std::move(*out))));
    if (!reader.ok()) return std::nullopt;
    auto handles = reader->read_columns("v");
    if (!handles.ok() || handles->size() != 1) return std::nullopt;
    auto opened = (*handles)[0].open();
    if (!opened.ok()) return std::nullopt;
    const Column<uint64_t>* u64 = opened->get<Column<uint64_t>>();
    if (u64 == nullptr) return std::nullopt;
    return *u64;
  }();
  return column ? &*column : nullptr;
}

void run_random_first(benchmark::State& state, const Column<uint64_t>& column) {
  std::mt19937 rng(7);
  std::vector<uint32_t> rows(kLookups);
  for (uint32_t& r : rows) r = rng() % kRows;
  uint64_t sum = 0;
  for (auto _ : state) {
    for (uint32_t r : rows) sum += column.first(r).value_or(0);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(rows.size()));
}

// About a quarter of the value span; every document is scanned.
void run_value_range(benchmark::State& state, const Column<uint64_t>& column) {
  const uint64_t span = column.max_value() - column.min_value();
  const uint64_t low = column.min_value() + span / 4;
  const uint64_t high = low + span / 4;
  std::vector<uint32_t> docs;
  docs.reserve(kRows);
  for (auto _ : state) {
    docs.clear();
    column.get_docids_for_value_range(low, high, RowRange{0, kRows}, docs);
    benchmark::DoNotOptimize(docs.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kRows);
  state.counters["hits"] = static_cast<double>(docs.size());
}

void BM_RandomGet(benchmark::State& state, ColumnCodecType codec) {
  const Column<uint64_t>* column = full_column(codec);
  if (column == nullptr) {
    state.SkipWithError("the values did not choose the intended codec");
    return;
  }
  run_random_first(state, *column);
}

void BM_ValueRange(benchmark::State& state, ColumnCodecType codec) {
  const Column<uint64_t>* column = full_column(codec);
  if (column == nullptr) {
    state.SkipWithError("the values did not choose the intended codec");
    return;
  }
  run_value_range(state, *column);
}

void BM_OptionalFromFileRandomGet(benchmark::State& state) {
  const Column<uint64_t>* column = optional_column_from_file();
  if (column == nullptr) {
    state.SkipWithError("the \".fast\" file could not be written or read");
    return;
  }
  run_random_first(state, *column);
}

void BM_OptionalFromFileValueRange(benchmark::State& state) {
  const Column<uint64_t>* column = optional_column_from_file();
  if (column == nullptr) {
    state.SkipWithError("the \".fast\" file could not be written or read");
    return;
  }
  run_value_range(state, *column);
}

BENCHMARK_CAPTURE(BM_RandomGet, bitpacked, ColumnCodecType::kBitpacked);
BENCHMARK_CAPTURE(BM_RandomGet, linear, ColumnCodecType::kLinear);
BENCHMARK_CAPTURE(BM_RandomGet, blockwise_linear, ColumnCodecType::kBlockwiseLinear);
BENCHMARK_CAPTURE(BM_ValueRange, bitpacked, ColumnCodecType::kBitpacked);
BENCHMARK_CAPTURE(BM_ValueRange, linear, ColumnCodecType::kLinear);
BENCHMARK_CAPTURE(BM_ValueRange, blockwise_linear, ColumnCodecType::kBlockwiseLinear);
BENCHMARK(BM_OptionalFromFileRandomGet);
BENCHMARK(BM_OptionalFromFileValueRange);

}  // namespace
}  // namespace quillon

BENCHMARK_MAIN();
