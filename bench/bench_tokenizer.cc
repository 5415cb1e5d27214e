// Throughput of the Chinese word segmenter in search mode, with and without
// the HMM step, over a real Chinese text: the file named by BENCH_TEXT_ZH, or
// else bench/data/zh.txt made by bench/prepare_bench_texts.sh.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "engine/jieba/jieba.h"

namespace quillon {
namespace {

// The text is cut in pieces of about this size, as the indexer would see
// one document's field after another.
constexpr std::size_t kPieceBytes = 64 * 1024;
constexpr std::size_t kMinTextBytes = 1024 * 1024;

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The text split into pieces of about kPieceBytes, at a line end when one is
// near, else at a character boundary.
std::vector<std::string_view> pieces_of(std::string_view text) {
  std::vector<std::string_view> pieces;
  while (!text.empty()) {
    std::size_t end = text.size();
    if (end > 2 * kPieceBytes) {
      end = text.find('\n', kPieceBytes);
      if (end < 2 * kPieceBytes) {
        ++end;
      } else {
        end = kPieceBytes;
        while ((static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
      }
    }
    pieces.push_back(text.substr(0, end));
    text.remove_prefix(end);
  }
  return pieces;
}

const std::string* chinese_text(std::string& error) {
  static const std::optional<std::string> text = [] {
    const char* env = std::getenv("BENCH_TEXT_ZH");
    return read_file(env != nullptr && *env != '\0' ? env : QUILLON_BENCH_DATA_DIR "/zh.txt");
  }();
  if (!text) {
    error = "no Chinese text: set BENCH_TEXT_ZH or run bench/prepare_bench_texts.sh";
    return nullptr;
  }
  if (text->size() < kMinTextBytes) {
    error = "the Chinese text is smaller than 1 MB";
    return nullptr;
  }
  return &*text;
}

void BM_JiebaCutSearch(benchmark::State& state, bool hmm) {
  std::string error;
  const std::string* text = chinese_text(error);
  if (text == nullptr) {
    state.SkipWithError(error.c_str());
    return;
  }
  const Jieba& jieba = Jieba::default_instance();
  const std::vector<std::string_view> pieces = pieces_of(*text);
  std::vector<JiebaToken> out;
  std::size_t words = 0;
  for (auto _ : state) {
    words = 0;
    for (std::string_view piece : pieces) {
      jieba.cut(piece, CutMode::kSearch, hmm, out);
      words += out.size();
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text->size()));
  state.counters["words"] = static_cast<double>(words);
}

BENCHMARK_CAPTURE(BM_JiebaCutSearch, nohmm, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_JiebaCutSearch, hmm, true)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quillon

BENCHMARK_MAIN();
