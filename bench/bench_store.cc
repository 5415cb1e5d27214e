// The document store over a real text collection, beside plain LZ4 on the
// same bytes, all as Google Benchmark bytes processed (stored text per
// second), so the store's overhead over LZ4 reads as a ratio:
//   - StoreWrite: every document appended (stored-document encoding, blocks
//     of 16 KiB, LZ4) and the store closed, with the compressor inline and on
//     its own thread;
//   - Lz4Compress / Lz4Decompress: the same documents' stored bytes cut into
//     16 KiB blocks and compressed / decompressed with nothing else;
//   - StoreGet: one random document fetched per iteration, so the time per
//     iteration is the latency of one `get`, with the reader's cache of 100
//     blocks (as the searcher opens it) and without a cache; "doc" decodes it
//     into a CompactDoc, "bytes" only locates its stored bytes.
//
// Documents: every regular file under BENCH_DOCS_DIR when it is set;
// otherwise the manual pages rendered into bench/data by
// bench/prepare_bench_texts.sh, one document per page; otherwise the
// uncompressed files under /usr/share/doc.
#include <benchmark/benchmark.h>
#include <lz4.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "bench/bench_docs.h"
#include "engine/directory/write_ptr.h"
#include "engine/document/compact_doc.h"
#include "engine/document/stored_doc.h"
#include "engine/schema/schema.h"
#include "engine/store/store_reader.h"
#include "engine/store/store_writer.h"

namespace quillon {
namespace {

namespace fs = std::filesystem;

constexpr size_t kBlockSize = 16384;
constexpr size_t kSearcherCacheBlocks = 100;

struct Fixture {
  bench::Collection collection;
  Schema schema;
  std::vector<CompactDoc> docs;
  // The stored-document bytes of every document, back to back, cut at
  // document ends into blocks of about kBlockSize (what the store compresses).
  std::vector<std::vector<uint8_t>> raw_blocks;
  std::vector<std::vector<uint8_t>> lz4_blocks;
  size_t raw_bytes = 0;
  // A written store, for the reads.
  std::shared_ptr<std::vector<uint8_t>> store = std::make_shared<std::vector<uint8_t>>();
};

Schema make_schema() {
  SchemaBuilder builder;
  TextOptions stored;
  stored.stored = true;
  builder.add_field(FieldEntry("path", FieldType::new_str(stored)));
  builder.add_field(FieldEntry("content", FieldType::new_str(stored)));
  return std::move(builder).build();
}

Result<void, IoError> write_store(const Fixture& f, bool thread, std::shared_ptr<std::vector<uint8_t>> out) {
  QUILLON_TRY_ASSIGN(StoreWriter w, StoreWriter::create(WritePtr(std::make_unique<VecWriter>(out)),
                                                        Compressor::kLz4, kBlockSize, thread));
  for (const CompactDoc& d : f.docs) {
    auto r = w.append_document(f.schema, d);
    if (!r.ok()) return IoError(IoErrorKind::kOther, r.error().to_string());
  }
  return std::move(w).close();
}

const Fixture& fixture() {
  static const Fixture* f = [] {
    auto* f = new Fixture;
    f->collection = bench::load_collection(QUILLON_BENCH_DATA_DIR);
    f->schema = make_schema();
    std::vector<uint8_t> block;
    for (const bench::Document& d : f->collection.docs) {
      CompactDoc doc;
      doc.add_field_value(Field(0), ValueView::str(d.path));
      doc.add_field_value(Field(1), ValueView::str(d.content));
      const size_t before = block.size();
      (void)StoredDocSerializer::serialize_doc(f->schema, doc, block);
      f->raw_bytes += block.size() - before;
      if (block.size() > kBlockSize) f->raw_blocks.push_back(std::exchange(block, {}));
      f->docs.push_back(std::move(doc));
    }
    if (!block.empty()) f->raw_blocks.push_back(std::move(block));
    for (const auto& raw : f->raw_blocks) {
      std::vector<uint8_t> out(LZ4_compressBound(static_cast<int>(raw.size())));
      out.resize(LZ4_compress_default(reinterpret_cast<const char*>(raw.data()), reinterpret_cast<char*>(out.data()),
                                      static_cast<int>(raw.size()), static_cast<int>(out.size())));
      f->lz4_blocks.push_back(std::move(out));
    }
    if (f->collection.error.empty() && !write_store(*f, false, f->store).ok()) f->collection.error = "store write failed";
    return f;
  }();
  return *f;
}

bool ready(benchmark::State& state, const Fixture& f) {
  if (!f.collection.error.empty()) {
    state.SkipWithError(f.collection.error.c_str());
    return false;
  }
  return true;
}

void set_counters(benchmark::State& state, const Fixture& f) {
  state.counters["docs"] = static_cast<double>(f.docs.size());
  state.counters["text_MB"] = static_cast<double>(f.collection.text_bytes) / 1e6;
}

void BM_StoreWrite(benchmark::State& state, bool thread) {
  const Fixture& f = fixture();
  if (!ready(state, f)) return;
  size_t store_bytes = 0;
  // One output buffer for every round, as the LZ4 rounds reuse theirs: the
  // page faults of fresh memory are not the store's cost.
  auto out = std::make_shared<std::vector<uint8_t>>();
  out->reserve(f.store->size() + 4096);
  for (auto _ : state) {
    out->clear();
    if (!write_store(f, thread, out).ok()) {
      state.SkipWithError("store write failed");
      return;
    }
    store_bytes = out->size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.collection.text_bytes));
  set_counters(state, f);
  state.counters["ratio"] = static_cast<double>(store_bytes) / static_cast<double>(f.collection.text_bytes);
}

void BM_Lz4Compress(benchmark::State& state) {
  const Fixture& f = fixture();
  if (!ready(state, f)) return;
  std::vector<char> out(LZ4_compressBound(static_cast<int>(2 * kBlockSize + (1 << 20))));
  size_t compressed = 0;
  for (auto _ : state) {
    compressed = 0;
    for (const auto& raw : f.raw_blocks) {
      if (out.size() < static_cast<size_t>(LZ4_compressBound(static_cast<int>(raw.size())))) {
        out.resize(LZ4_compressBound(static_cast<int>(raw.size())));
      }
      compressed += static_cast<size_t>(LZ4_compress_default(reinterpret_cast<const char*>(raw.data()), out.data(),
                                                             static_cast<int>(raw.size()),
                                                             static_cast<int>(out.size())));
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.collection.text_bytes));
  set_counters(state, f);
  state.counters["ratio"] = static_cast<double>(compressed) / static_cast<double>(f.collection.text_bytes);
}

void BM_Lz4Decompress(benchmark::State& state) {
  const Fixture& f = fixture();
  if (!ready(state, f)) return;
  size_t largest = 0;
  for (const auto& raw : f.raw_blocks) largest = std::max(largest, raw.size());
  std::vector<char> out(largest);
  for (auto _ : state) {
    for (size_t i = 0; i < f.lz4_blocks.size(); ++i) {
      const auto& c = f.lz4_blocks[i];
      const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(c.data()), out.data(), static_cast<int>(c.size()),
                                        static_cast<int>(f.raw_blocks[i].size()));
      benchmark::DoNotOptimize(n);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.collection.text_bytes));
  set_counters(state, f);
}

// `decode`: the document is decoded into a CompactDoc (what Searcher::doc
// returns); otherwise only its stored bytes are located.
void BM_StoreGet(benchmark::State& state, bool decode) {
  const Fixture& f = fixture();
  if (!ready(state, f)) return;
  const size_t cache_blocks = static_cast<size_t>(state.range(0));
  auto reader = StoreReader::open(FileSlice::from_bytes(OwnedBytes::from_vec(*f.store)), cache_blocks);
  if (!reader.ok()) {
    state.SkipWithError(reader.error().to_string().c_str());
    return;
  }
  // The decompressed size of the block holding each document: a get
  // decompresses the whole block, neighbours included.
  std::vector<uint64_t> block_len_of_doc(f.docs.size(), 0);
  SkipIndexIterator checkpoints = reader->checkpoints();
  while (true) {
    auto c = checkpoints.next();
    if (!c.ok() || !*c) break;
    auto block = reader->read_block(**c);
    if (!block.ok()) break;
    for (uint32_t d = (*c)->doc_start; d < (*c)->doc_end && d < f.docs.size(); ++d) block_len_of_doc[d] = block->len();
  }
  std::mt19937 rng(42);
  std::vector<uint32_t> ids(1 << 16);
  for (uint32_t& id : ids) id = static_cast<uint32_t>(rng() % f.docs.size());
  size_t next = 0;
  int64_t bytes = 0;
  double block_bytes = 0;
  const StoreCacheStats before = reader->cache_stats();
  for (auto _ : state) {
    const uint32_t id = ids[next++ & (ids.size() - 1)];
    if (decode) {
      auto doc = reader->fetch_doc(id);
      if (!doc.ok()) {
        state.SkipWithError(doc.error().to_string().c_str());
        return;
      }
      benchmark::DoNotOptimize(doc->field_values().size());
    } else {
      auto doc = reader->get_document_bytes(id);
      if (!doc.ok()) {
        state.SkipWithError(doc.error().to_string().c_str());
        return;
      }
      benchmark::DoNotOptimize(doc->data());
    }
    bytes += static_cast<int64_t>(f.collection.docs[id].path.size() + f.collection.docs[id].content.size());
    block_bytes += static_cast<double>(block_len_of_doc[id]);
  }
  state.SetBytesProcessed(bytes);
  set_counters(state, f);
  const StoreCacheStats stats = reader->cache_stats();
  const double hits = static_cast<double>(stats.hits - before.hits);
  const double reads = hits + static_cast<double>(stats.misses - before.misses);
  state.counters["cache_hit_rate"] = reads > 0 ? hits / reads : 0.0;
  state.counters["block_KB_per_get"] =
      state.iterations() > 0 ? block_bytes / 1e3 / static_cast<double>(state.iterations()) : 0.0;
  state.counters["cache_MB"] = static_cast<double>(stats.num_bytes) / 1e6;
}

// Wall-clock time throughout: the threaded writer's work is on two threads.
BENCHMARK_CAPTURE(BM_StoreWrite, inline, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_StoreWrite, thread, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Lz4Compress)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Lz4Decompress)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_StoreGet, doc, true)
    ->Arg(kSearcherCacheBlocks)
    ->Arg(0)
    ->ArgName("cache_blocks")
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_StoreGet, bytes, false)
    ->Arg(kSearcherCacheBlocks)
    ->Arg(0)
    ->ArgName("cache_blocks")
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace
}  // namespace quillon

BENCHMARK_MAIN();
