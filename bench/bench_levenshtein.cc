// Levenshtein automata: DFA builds per second for words of a few lengths at
// each distance (with the number of states made), and bytes per second
// through a built DFA.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "engine/levenshtein/levenshtein_automaton.h"

namespace quillon {
namespace {

// Length counts characters, not bytes: 4 Chinese characters make a 12-byte UTF-8 string. Both
// tables wrap round, so the modulus must stay equal to the table's size.
std::string word_of_length(int64_t chars, bool chinese) {
  static const char* const kLatin = "informationretrievalsystem";
  static const char* const kHan[] = {"中", "文", "搜", "索", "引", "擎", "检", "测"};
  std::string out;
  for (int64_t i = 0; i < chars; ++i) {
    if (chinese) {
      out += kHan[i % 8];
    } else {
      out.push_back(kLatin[i % 26]);
    }
  }
  return out;
}

void BM_BuildDfa(benchmark::State& state, bool chinese, bool prefix) {
  const auto distance = static_cast<uint8_t>(state.range(0));
  const std::string text = word_of_length(state.range(1), chinese);
  // Built once outside the timed loop, so the rate covers only making a DFA from the word, not
  // setting up the builder.
  const LevenshteinAutomatonBuilder builder(distance, true);
  size_t states = 0;
  for (auto _ : state) {
    const LevenshteinDfa dfa = prefix ? builder.build_prefix_dfa(text) : builder.build_dfa(text);
    states = dfa.num_states();
    benchmark::DoNotOptimize(states);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["states"] = static_cast<double>(states);
}

// The first list is the distance, read as range(0), and the second the word length, read as
// range(1); here 3 x 3 gives nine runs.
BENCHMARK_CAPTURE(BM_BuildDfa, latin, false, false)->ArgsProduct({{0, 1, 2}, {5, 10, 20}});
BENCHMARK_CAPTURE(BM_BuildDfa, latin_prefix, false, true)->ArgsProduct({{1, 2}, {5, 10}});
BENCHMARK_CAPTURE(BM_BuildDfa, chinese, true, false)->ArgsProduct({{1, 2}, {2, 4}});

void BM_WalkDfa(benchmark::State& state) {
  const LevenshteinAutomatonBuilder builder(2, true);
  const LevenshteinDfa dfa = builder.build_dfa("information");
  std::mt19937_64 rng(7);
  std::vector<std::string> inputs;
  size_t bytes = 0;
  for (int i = 0; i < 1000; ++i) {
    std::string s = "information";
    // One byte is overwritten, perhaps with the same letter, so each input stays within distance 1
    // of the word, inside the DFA's limit of 2, and keeps its 11 bytes.
    s[rng() % s.size()] = static_cast<char>('a' + rng() % 26);
    bytes += s.size();
    inputs.push_back(std::move(s));
  }
  for (auto _ : state) {
    size_t hits = 0;
    for (const std::string& s : inputs) hits += dfa.is_match(dfa.eval(s)) ? 1 : 0;
    benchmark::DoNotOptimize(hits);
  }
  // Each iteration walks all 1000 inputs, so bytes is 11,000.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

BENCHMARK(BM_WalkDfa);

}  // namespace
}  // namespace quillon

BENCHMARK_MAIN();
