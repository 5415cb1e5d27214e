// Postings decoding: values decoded per second by the 128-value block codec
// for each coding and kernel at realistic widths, and documents per second
// for a full walk of a posting list of a million documents.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "engine/directory/composite_file.h"
#include "engine/directory/write_ptr.h"
#include "engine/postings/block_codec.h"
#include "engine/postings/block_segment_postings.h"
#include "engine/postings/postings_serializer.h"
#include "engine/postings/segment_postings.h"

namespace quillon {
namespace {

enum class Coding { kPlain, kSorted, kStrictlySorted };

// 256 packed blocks of one width (512 KiB at width 16): more than the first
// cache levels hold, as a real list walk would see.
constexpr size_t kNumBlocks = 256;

void BM_BlockDecode(benchmark::State& state, BlockKernel kernel, Coding coding) {
  if (!block_kernel_available(kernel)) {
    state.SkipWithError("kernel not available on this processor");
    return;
  }
  const BlockCodec codec(kernel);
  const auto num_bits = static_cast<uint8_t>(state.range(0));
  std::mt19937 rng(42);
  const uint32_t mask = num_bits >= 32 ? 0xFFFFFFFFu : (1u << num_bits) - 1;
  std::vector<uint8_t> packed(kNumBlocks * compressed_block_size(num_bits));
  uint32_t block[POSTINGS_BLOCK_LEN];
  for (size_t b = 0; b < kNumBlocks; ++b) {
    for (uint32_t& v : block) v = rng() & mask;
    block[0] |= num_bits > 0 ? 1u << (num_bits - 1) : 0;
    codec.compress(block, packed.data() + b * compressed_block_size(num_bits));
  }
  // As in a list walk, each block starts from a value the skip data gives,
  // not from the block decoded before it.
  std::vector<uint32_t> initials(kNumBlocks);
  for (auto& v : initials) v = rng() >> 8;
  alignas(64) uint32_t out[POSTINGS_BLOCK_LEN];
  for (auto _ : state) {
    const uint8_t* in = packed.data();
    for (size_t b = 0; b < kNumBlocks; ++b) {
      const uint32_t initial = initials[b];
      switch (coding) {
        case Coding::kPlain:
          in += codec.decompress(in, num_bits, out);
          break;
        case Coding::kSorted:
          in += codec.decompress_sorted(initial, in, num_bits, out);
          break;
        case Coding::kStrictlySorted:
          in += codec.decompress_strictly_sorted(initial, in, num_bits, out);
          break;
      }
      benchmark::DoNotOptimize(out);
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kNumBlocks * POSTINGS_BLOCK_LEN));
}

#define QUILLON_BLOCK_BENCH(name, kernel, coding) \
  BENCHMARK_CAPTURE(BM_BlockDecode, name, kernel, coding)->Arg(1)->Arg(3)->Arg(5)->Arg(8)->Arg(12)->Arg(17)

QUILLON_BLOCK_BENCH(plain_avx2, BlockKernel::kAvx2, Coding::kPlain);
QUILLON_BLOCK_BENCH(plain_sse2, BlockKernel::kSse2, Coding::kPlain);
QUILLON_BLOCK_BENCH(plain_scalar, BlockKernel::kScalar, Coding::kPlain);
QUILLON_BLOCK_BENCH(sorted_avx2, BlockKernel::kAvx2, Coding::kSorted);
QUILLON_BLOCK_BENCH(sorted_sse2, BlockKernel::kSse2, Coding::kSorted);
QUILLON_BLOCK_BENCH(sorted_scalar, BlockKernel::kScalar, Coding::kSorted);
QUILLON_BLOCK_BENCH(strictly_sorted_avx2, BlockKernel::kAvx2, Coding::kStrictlySorted);
QUILLON_BLOCK_BENCH(strictly_sorted_sse2, BlockKernel::kSse2, Coding::kStrictlySorted);
QUILLON_BLOCK_BENCH(strictly_sorted_scalar, BlockKernel::kScalar, Coding::kStrictlySorted);

// One term of a million documents with gaps of 1 to 16 (doc blocks of about
// 4 bits) and mostly small frequencies, written with `option`.
constexpr uint32_t kListLen = 1'000'000;

const std::vector<uint8_t>& million_doc_list(IndexRecordOption option) {
  static std::vector<uint8_t> lists[3];
  std::vector<uint8_t>& list = lists[static_cast<int>(option)];
  if (!list.empty()) return list;
  auto bytes = std::make_shared<std::vector<uint8_t>>();
  {
    CountingWriter output(WritePtr(std::make_unique<VecWriter>(bytes)));
    PostingsSerializer serializer(output, 0.0f, option, std::nullopt);
    serializer.clear();
    serializer.new_term(kListLen, true);
    std::mt19937 rng(7);
    uint32_t doc = 0;
    for (uint32_t i = 0; i < kListLen; ++i) {
      doc += 1 + rng() % 16;
      serializer.write_doc(doc, rng() % 8 == 0 ? 2 + rng() % 30 : 1);
    }
    (void)serializer.close_term(kListLen);
    (void)serializer.close();
  }
  list = *bytes;
  return list;
}

// Walks every document with SegmentPostings::advance, summing the doc ids
// (and the frequencies when read), opening the list each time.
void BM_SegmentPostingsWalk(benchmark::State& state, IndexRecordOption field_option, IndexRecordOption requested) {
  const FileSlice data = FileSlice::from_bytes(OwnedBytes::from_vec(million_doc_list(field_option)));
  const bool with_freqs = has_freq(requested) && has_freq(field_option);
  for (auto _ : state) {
    auto block_cursor = BlockSegmentPostings::open(kListLen, data, field_option, requested);
    if (!block_cursor.ok()) {
      state.SkipWithError("the list does not open");
      return;
    }
    SegmentPostings postings(std::move(block_cursor).value(), std::nullopt);
    uint64_t sum = 0;
    if (with_freqs) {
      for (uint32_t doc = postings.doc(); doc != TERMINATED; doc = postings.advance()) sum += doc + postings.term_freq();
    } else {
      for (uint32_t doc = postings.doc(); doc != TERMINATED; doc = postings.advance()) sum += doc;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kListLen);
  state.counters["bytes_per_doc"] =
      static_cast<double>(million_doc_list(field_option).size()) / static_cast<double>(kListLen);
}

BENCHMARK_CAPTURE(BM_SegmentPostingsWalk, freqs_read, IndexRecordOption::kWithFreqs, IndexRecordOption::kWithFreqs)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SegmentPostingsWalk, freqs_skipped, IndexRecordOption::kWithFreqs, IndexRecordOption::kBasic)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SegmentPostingsWalk, no_freqs, IndexRecordOption::kBasic, IndexRecordOption::kBasic)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quillon

BENCHMARK_MAIN();
