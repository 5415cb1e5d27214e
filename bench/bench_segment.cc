// Building one segment from a real text collection: every document added to
// one SegmentWriter and the segment written (field norms, postings, ".fast"
// file, store), as Google Benchmark items (documents) and bytes (text) per
// second. The content field is analysed with "default" or with
// "jieba_nohmm", the Chinese segmenter the application indexes with.
//
// Each document has the fields the application gives a file: its path (raw,
// stored), file name (analysed), content (analysed with positions, stored),
// size (indexed and fast) and path hash (fast). The budget is large enough
// for one segment to hold the whole collection.
//
// Documents: see bench_docs.h (BENCH_DOCS_DIR, else bench/data).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_docs.h"
#include "engine/index/index.h"
#include "engine/index/segment_id.h"
#include "engine/indexer/segment_writer.h"

namespace quillon {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kBudget = uint64_t{2} << 30;

const bench::Collection& collection() {
  static const bench::Collection* c = new bench::Collection(bench::load_collection(QUILLON_BENCH_DATA_DIR));
  return *c;
}

void BuildSegment(benchmark::State& state, const std::string& tokenizer) {
  const bench::Collection& c = collection();
  if (!c.error.empty()) {
    state.SkipWithError(c.error.c_str());
    return;
  }
  std::vector<AddOperation> ops;
  for (const bench::Document& d : c.docs) {
    AddOperation op;
    op.opstamp = ops.size();
    op.document = bench::file_document(d);
    ops.push_back(std::move(op));
  }
  const Schema schema = bench::file_schema(tokenizer);
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path dir = fs::temp_directory_path() / ("quillon-bench-segment-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    Index index = IndexBuilder().schema(schema).create_in_dir(dir).value();
    const Segment segment(index, index.new_segment_meta(SegmentId::generate_random(), 0));
    state.ResumeTiming();

    SegmentWriter writer = SegmentWriter::for_segment(kBudget, segment).value();
    for (const AddOperation& op : ops) {
      if (!writer.add_document(op).ok()) state.SkipWithError("add_document failed");
    }
    if (!std::move(writer).finalize().ok()) state.SkipWithError("finalize failed");

    state.PauseTiming();
    fs::remove_all(dir);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * ops.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.text_bytes));
  state.SetLabel(c.source);
}

BENCHMARK_CAPTURE(BuildSegment, default, std::string("default"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BuildSegment, jieba_nohmm, std::string("jieba_nohmm"))->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quillon

BENCHMARK_MAIN();
