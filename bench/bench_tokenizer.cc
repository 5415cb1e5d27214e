// Throughput of the analysers on the indexing hot path, in bytes of analysed
// text per second:
//   - "jieba_nohmm" (file names and contents) and "jieba" over a real Chinese
//     text: the file named by BENCH_TEXT_ZH, else bench/data/zh.txt;
//   - "default" and "en_stem" over an English text: BENCH_TEXT_EN, else
//     bench/data/en.txt;
//   - the segmenter's own cut over the Chinese text, the floor under the
//     segmenting analysers: the difference is the analyser's share.
// bench/prepare_bench_texts.sh makes both files. Every analyser comes from
// TokenizerManager::make_default() and every token is consumed, as the
// segment writer would.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "engine/jieba/jieba.h"
#include "engine/tokenizer/tokenizer_manager.h"

namespace quillon {
namespace {

// The text is analysed in pieces of about this size, as the indexer would
// see one document's field after another.
constexpr std::size_t kPieceBytes = 64 * 1024;
constexpr std::size_t kMinTextBytes = 1024 * 1024;

enum class Language { kChinese, kEnglish };

struct Corpus {
  const char* env;
  const char* default_path;
  const char* name;
};

constexpr Corpus kCorpora[] = {
    {"BENCH_TEXT_ZH", QUILLON_BENCH_DATA_DIR "/zh.txt", "Chinese"},
    {"BENCH_TEXT_EN", QUILLON_BENCH_DATA_DIR "/en.txt", "English"},
};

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

struct Text {
  std::string path;
  std::optional<std::string> content;
};

// The text of `language`, read once; nullptr with `error` set when it is
// missing or too small.
const std::string* load(Language language, std::string& error) {
  static std::optional<Text> texts[std::size(kCorpora)];
  const Corpus& corpus = kCorpora[static_cast<int>(language)];
  std::optional<Text>& text = texts[static_cast<int>(language)];
  if (!text) {
    const char* env = std::getenv(corpus.env);
    text.emplace();
    text->path = env != nullptr && *env != '\0' ? env : corpus.default_path;
    text->content = read_file(text->path);
  }
  if (!text->content) {
    error = std::string("cannot read the ") + corpus.name + " text " + text->path + ": set " + corpus.env +
            " or run bench/prepare_bench_texts.sh";
    return nullptr;
  }
  if (text->content->size() < kMinTextBytes) {
    error = std::string("the ") + corpus.name + " text " + text->path +
            " is smaller than 1 MB: run bench/prepare_bench_texts.sh";
    return nullptr;
  }
  return &*text->content;
}

void BM_Analyzer(benchmark::State& state, const char* name, Language language) {
  std::string error;
  const std::string* text = load(language, error);
  if (text == nullptr) {
    state.SkipWithError(error.c_str());
    return;
  }
  std::optional<TextAnalyzer> analyzer = TokenizerManager::make_default().get(name);
  if (!analyzer) {
    state.SkipWithError((std::string("no analyser named ") + name).c_str());
    return;
  }
  const std::vector<std::string_view> pieces = pieces_of(*text);
  // The first stream of a segmenting analyser builds the segmenter: not here.
  analyzer->token_stream("预热")->process([](const Token&) {});

  uint64_t tokens = 0;
  for (auto _ : state) {
    tokens = 0;
    for (std::string_view piece : pieces) {
      analyzer->token_stream(piece)->process([&](const Token& token) {
        benchmark::DoNotOptimize(token.text.data());
        benchmark::DoNotOptimize(token.position);
        ++tokens;
      });
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text->size()));
  state.counters["tokens"] = static_cast<double>(tokens);
}

void BM_JiebaCutSearch(benchmark::State& state, bool hmm) {
  std::string error;
  const std::string* text = load(Language::kChinese, error);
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
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text->size()));
  state.counters["words"] = static_cast<double>(words);
}

BENCHMARK_CAPTURE(BM_Analyzer, jieba_nohmm, "jieba_nohmm", Language::kChinese)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Analyzer, jieba, "jieba", Language::kChinese)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Analyzer, default, "default", Language::kEnglish)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Analyzer, en_stem, "en_stem", Language::kEnglish)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_JiebaCutSearch, nohmm, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_JiebaCutSearch, hmm, true)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quillon

BENCHMARK_MAIN();
