// Merging segments built from a real text collection: the collection split
// into 8 segments, then merged into one by IndexMerger (field norms,
// postings, stored documents, ".fast" file, files synced), as Google
// Benchmark items (merged documents) and bytes (their text) per second.
//
// `no_deletes`: every document survives; stores of 6 blocks or more are
// stacked. `deletes`: every 10th document of each segment is deleted, so
// every store is copied document by document and every postings list is
// renumbered, and token totals are counted over the live documents.
//
// Documents: see bench_docs.h (BENCH_DOCS_DIR, else bench/data); the fields
// are those of bench_segment.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_docs.h"
#include "engine/index/index.h"
#include "engine/index/segment_id.h"
#include "engine/indexer/merger.h"
#include "engine/indexer/segment_writer.h"

namespace quillon {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kBudget = uint64_t{2} << 30;
constexpr uint32_t kNumSegments = 8;
constexpr uint32_t kDeleteEvery = 10;

const bench::Collection& collection() {
  static const bench::Collection* c = new bench::Collection(bench::load_collection(QUILLON_BENCH_DATA_DIR));
  return *c;
}

// The segments to merge, built once per variant in a folder of their own.
struct Inputs {
  fs::path dir;
  std::optional<Index> index;
  std::vector<Segment> segments;
  uint64_t live_docs = 0;
  uint64_t live_bytes = 0;
  std::string error;
};

Inputs build_inputs(bool deletes) {
  Inputs inputs;
  const bench::Collection& c = collection();
  if (!c.error.empty()) {
    inputs.error = c.error;
    return inputs;
  }
  inputs.dir = fs::temp_directory_path() /
               ("quillon-bench-merge-" + std::to_string(::getpid()) + (deletes ? "-deletes" : "-plain"));
  fs::remove_all(inputs.dir);
  fs::create_directories(inputs.dir);
  inputs.index = IndexBuilder().schema(bench::file_schema()).create_in_dir(inputs.dir).value();
  const Index& index = *inputs.index;
  const size_t per_segment = (c.docs.size() + kNumSegments - 1) / kNumSegments;
  for (size_t first = 0; first < c.docs.size(); first += per_segment) {
    const size_t last = std::min(c.docs.size(), first + per_segment);
    const Segment segment(index, index.new_segment_meta(SegmentId::generate_random(), 0));
    SegmentWriter writer = SegmentWriter::for_segment(kBudget, segment).value();
    for (size_t i = first; i < last; ++i) {
      const bench::Document& d = c.docs[i];
      AddOperation op;
      op.opstamp = i;
      op.document = bench::file_document(d);
      if (!writer.add_document(op).ok()) inputs.error = "add_document failed";
    }
    const uint32_t max_doc = writer.max_doc();
    if (!std::move(writer).finalize().ok()) inputs.error = "finalize failed";
    Segment written = segment.with_max_doc(max_doc);
    if (deletes) {
      // Every 10th document, in the delete file layout.
      BitSet alive = BitSet::with_max_value_and_full(max_doc);
      for (uint32_t doc = 0; doc < max_doc; doc += kDeleteEvery) alive.remove(doc);
      written = Segment(index, written.meta().with_delete_meta(max_doc - static_cast<uint32_t>(alive.len()), 1));
      std::vector<uint8_t> body;
      for (int k = 0; k < 4; ++k) body.push_back(static_cast<uint8_t>(max_doc >> (8 * k)));
      alive.serialize_words(body);
      WritePtr file = written.open_write(SegmentComponent::kDelete).value();
      if (!file.write_all(body).ok() || !file.terminate().ok()) inputs.error = "delete file failed";
    }
    for (size_t i = first; i < last; ++i) {
      if (deletes && (i - first) % kDeleteEvery == 0) continue;
      ++inputs.live_docs;
      inputs.live_bytes += c.docs[i].path.size() + c.docs[i].content.size();
    }
    inputs.segments.push_back(written);
  }
  return inputs;
}

void MergeSegments(benchmark::State& state, bool deletes) {
  Inputs inputs = build_inputs(deletes);
  if (!inputs.error.empty()) {
    state.SkipWithError(inputs.error.c_str());
    return;
  }
  const Index& index = *inputs.index;
  for (auto _ : state) {
    const Segment merged(index, index.new_segment_meta(SegmentId::generate_random(), 0));
    IndexMerger merger = IndexMerger::open(index.schema(), inputs.segments).value();
    auto written = merger.write(SegmentSerializer::for_segment(merged).value());
    if (!written.ok() || *written != inputs.live_docs) state.SkipWithError("merge failed");

    state.PauseTiming();
    for (const fs::path& file : merged.meta().list_files()) fs::remove(inputs.dir / file);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * inputs.live_docs));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * inputs.live_bytes));
  state.SetLabel(collection().source);
  fs::remove_all(inputs.dir);
}

BENCHMARK_CAPTURE(MergeSegments, no_deletes, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(MergeSegments, deletes, true)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quillon

BENCHMARK_MAIN();
