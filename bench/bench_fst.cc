// Throughput of the term dictionary's finite-state transducer over a real
// vocabulary, as Google Benchmark items per second:
//   - FstBuild: keys inserted per second (sorted keys, term ordinals as
//     values, into memory);
//   - FstGet: exact lookups per second, every key once in random order;
//   - FstStream: keys per second of a stream over the whole FST;
//   - TermDictionaryGet: TermInfo lookups per second (FST lookup plus the
//     TermInfoStore read), every term once in random order.
//
// The vocabulary is the file named by BENCH_VOCAB (one term a line) when that
// variable is set. Otherwise it is every distinct token of the English text
// ("default" analyser) and of the Chinese text ("jieba_nohmm") that
// bench/prepare_bench_texts.sh puts in bench/data/, plus decimal numbers of 1
// to 12 digits until the vocabulary holds kDefaultVocabSize terms (the texts
// give some 40,000 distinct words).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "engine/fst/fst.h"
#include "engine/fst/fst_builder.h"
#include "engine/fst/fst_stream.h"
#include "engine/termdict/term_dictionary.h"
#include "engine/tokenizer/tokenizer_manager.h"

namespace quillon {
namespace {

constexpr size_t kDefaultVocabSize = 600'000;

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Vocabulary {
  std::vector<std::string> sorted;  // distinct, in byte order
  std::vector<uint32_t> shuffled;   // a random order of their positions
  std::string source;
  std::string error;
  size_t text_terms = 0;  // terms taken from the texts, before the numbers
};

void add_tokens(const std::string& text, const char* analyzer_name, std::unordered_set<std::string>& out,
                std::string& error) {
  std::optional<TextAnalyzer> analyzer = TokenizerManager::make_default().get(analyzer_name);
  if (analyzer) {
    analyzer->token_stream(text)->process([&](const Token& t) { out.insert(t.text); });
    return;
  }
  error = std::string("no analyser named ") + analyzer_name;
}

const Vocabulary& vocabulary() {
  static const Vocabulary vocab = [] {
    Vocabulary v;
    std::unordered_set<std::string> terms;
    if (const char* path = std::getenv("BENCH_VOCAB"); path != nullptr && *path != '\0') {
      v.source = path;
      auto content = read_file(path);
      if (!content) {
        v.error = std::string("cannot read BENCH_VOCAB file ") + path;
        return v;
      }
      size_t start = 0;
      while (start < content->size()) {
        size_t end = content->find('\n', start);
        if (end == std::string::npos) end = content->size();
        std::string line = content->substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) terms.insert(std::move(line));
        start = end + 1;
      }
    } else {
      v.source = "bench/data texts and numbers";
      const struct {
        const char* file;
        const char* analyzer;
      } corpora[] = {{QUILLON_BENCH_DATA_DIR "/en.txt", "default"}, {QUILLON_BENCH_DATA_DIR "/zh.txt", "jieba_nohmm"}};
      for (const auto& c : corpora) {
        auto content = read_file(c.file);
        if (!content) {
          v.error = std::string("cannot read ") + c.file + ": set BENCH_VOCAB or run bench/prepare_bench_texts.sh";
          return v;
        }
        add_tokens(*content, c.analyzer, terms, v.error);
        if (!v.error.empty()) return v;
      }
      v.text_terms = terms.size();
      // Numbers as documents hold them (counts, sizes, years, ids): 1 to 12
      // digits, every length equally likely.
      std::mt19937_64 rng(1);
      uint64_t pow10[13] = {1};
      for (int i = 1; i <= 12; ++i) pow10[i] = pow10[i - 1] * 10;
      while (terms.size() < kDefaultVocabSize) {
        const int digits = 1 + static_cast<int>(rng() % 12);
        const uint64_t low = digits == 1 ? 0 : pow10[digits - 1];
        terms.insert(std::to_string(low + rng() % (pow10[digits] - low)));
      }
    }
    if (terms.empty()) {
      v.error = "the vocabulary is empty";
      return v;
    }
    v.sorted.assign(terms.begin(), terms.end());
    std::sort(v.sorted.begin(), v.sorted.end());
    v.shuffled.resize(v.sorted.size());
    for (uint32_t i = 0; i < v.shuffled.size(); ++i) v.shuffled[i] = i;
    std::shuffle(v.shuffled.begin(), v.shuffled.end(), std::mt19937(42));
    return v;
  }();
  return vocab;
}

std::vector<uint8_t> build_fst(const std::vector<std::string>& keys) {
  auto builder = FstMemoryBuilder::create({});
  uint64_t ord = 0;
  for (const std::string& k : keys) (void)builder->insert(k, ord++);
  return std::move(builder.value()).finish().value();
}

const Vocabulary* vocabulary_or_skip(benchmark::State& state) {
  const Vocabulary& v = vocabulary();
  if (!v.error.empty()) {
    state.SkipWithError(v.error.c_str());
    return nullptr;
  }
  return &v;
}

void report(benchmark::State& state, const Vocabulary& v, size_t per_iteration) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(per_iteration));
  state.counters["terms"] = static_cast<double>(v.sorted.size());
  if (v.text_terms > 0) state.counters["text_terms"] = static_cast<double>(v.text_terms);
  state.SetLabel(v.source);
}

void BM_FstBuild(benchmark::State& state) {
  const Vocabulary* v = vocabulary_or_skip(state);
  if (v == nullptr) return;
  size_t bytes = 0;
  for (auto _ : state) {
    std::vector<uint8_t> fst = build_fst(v->sorted);
    bytes = fst.size();
    benchmark::DoNotOptimize(fst.data());
  }
  report(state, *v, v->sorted.size());
  state.counters["fst_bytes"] = static_cast<double>(bytes);
}

void BM_FstGet(benchmark::State& state) {
  const Vocabulary* v = vocabulary_or_skip(state);
  if (v == nullptr) return;
  const FstMap map(Fst::open(OwnedBytes::from_vec(build_fst(v->sorted))).value());
  uint64_t found = 0;
  for (auto _ : state) {
    found = 0;
    for (uint32_t i : v->shuffled) {
      auto r = map.get(v->sorted[i]);
      found += r.ok() && r.value().has_value();
    }
    benchmark::DoNotOptimize(found);
  }
  if (found != v->sorted.size()) state.SkipWithError("a key was not found");
  report(state, *v, v->sorted.size());
}

void BM_FstStream(benchmark::State& state) {
  const Vocabulary* v = vocabulary_or_skip(state);
  if (v == nullptr) return;
  const FstMap map(Fst::open(OwnedBytes::from_vec(build_fst(v->sorted))).value());
  size_t n = 0;
  for (auto _ : state) {
    n = 0;
    auto stream = map.range().open_stream();
    while (true) {
      auto item = stream->next();
      if (!item.ok() || !item.value()) break;
      benchmark::DoNotOptimize(item.value()->value);
      ++n;
    }
  }
  if (n != v->sorted.size()) state.SkipWithError("the stream missed keys");
  report(state, *v, v->sorted.size());
}

void BM_TermDictionaryGet(benchmark::State& state) {
  const Vocabulary* v = vocabulary_or_skip(state);
  if (v == nullptr) return;
  // Postings and positions ranges of plausible sizes, as the serializer
  // would record them.
  auto builder = TermDictionaryBuilder<std::vector<uint8_t>>::create({});
  std::mt19937_64 rng(7);
  uint64_t postings = 0, positions = 0;
  uint64_t ord = 0;
  for (const std::string& k : v->sorted) {
    (void)builder->add_key(k, ord++);
    const uint32_t doc_freq = 1 + static_cast<uint32_t>(rng() % 64);
    const uint64_t postings_len = 2 + doc_freq * 2, positions_len = doc_freq * 3;
    builder->add_term_info(
        TermInfo{doc_freq, {postings, postings + postings_len}, {positions, positions + positions_len}});
    postings += postings_len;
    positions += positions_len;
  }
  std::vector<uint8_t> bytes = std::move(builder.value()).finish().value();
  const TermDictionary dict =
      TermDictionary::open(FileSlice::from_bytes(OwnedBytes::from_vec(std::move(bytes)))).value();
  uint64_t doc_freqs = 0;
  for (auto _ : state) {
    doc_freqs = 0;
    for (uint32_t i : v->shuffled) {
      auto info = dict.get(v->sorted[i]);
      if (info.ok() && info.value()) doc_freqs += info.value()->doc_freq;
    }
    benchmark::DoNotOptimize(doc_freqs);
  }
  report(state, *v, v->sorted.size());
}

BENCHMARK(BM_FstBuild)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FstGet)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FstStream)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TermDictionaryGet)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quillon

BENCHMARK_MAIN();
