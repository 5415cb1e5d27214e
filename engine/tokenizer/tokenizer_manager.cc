#include "engine/tokenizer/tokenizer_manager.h"

#include <cstddef>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include "engine/common/panic.h"
#include "engine/tokenizer/lower_caser.h"
#include "engine/tokenizer/raw_tokenizer.h"
#include "engine/tokenizer/remove_long_filter.h"
#include "engine/tokenizer/segmenting_tokenizer.h"
#include "engine/tokenizer/simple_tokenizer.h"
#include "engine/tokenizer/stemmer.h"
#include "engine/tokenizer/whitespace_tokenizer.h"

namespace quillon {

namespace {

constexpr std::string_view kLockFailure = "Acquiring the lock should never fail";

// Tokens this long or longer (in bytes) are dropped by the word analysers.
constexpr size_t kLongTokenLimit = 40;

// The analysers every manager starts with, registered in this order. The
// segmenting ones are registered without a segmenter of their own, so
// building a manager never builds the shared segmenter.
void register_default_analyzers(TokenizerManager& manager) {
  manager.register_analyzer("raw", RawTokenizer());
  manager.register_analyzer("default", TextAnalyzerBuilder(std::make_unique<SimpleTokenizer>())
                                           .filter<RemoveLongFilter>(kLongTokenLimit)
                                           .filter<LowerCaser>()
                                           .build());
  manager.register_analyzer("en_stem", TextAnalyzerBuilder(std::make_unique<SimpleTokenizer>())
                                           .filter<RemoveLongFilter>(kLongTokenLimit)
                                           .filter<LowerCaser>()
                                           .filter<Stemmer>(Language::kEnglish)
                                           .build());
  manager.register_analyzer("whitespace", WhitespaceTokenizer());
  manager.register_analyzer("jieba", SegmentingTokenizer(/*search_mode=*/true, /*hmm=*/true));
  manager.register_analyzer("jieba_nohmm", SegmentingTokenizer(/*search_mode=*/true, /*hmm=*/false));
}

template <class Lock, class Mutex>
Lock acquire(Mutex& mutex) {
  try {
    return Lock(mutex);
  } catch (const std::system_error&) {
    panic(kLockFailure);
  }
}

}  // namespace

TokenizerManager TokenizerManager::make_default() {
  TokenizerManager manager;
  register_default_analyzers(manager);
  return manager;
}

void TokenizerManager::register_analyzer(std::string_view name, TextAnalyzer analyzer) {
  Shared& shared = *shared_;
  auto lock = acquire<std::unique_lock<std::shared_mutex>>(shared.lock);
  if (shared.poisoned.load()) panic(kLockFailure);
  try {
    // The replaced analyser is destroyed by the assignment.
    shared.analyzers.insert_or_assign(std::string(name), std::move(analyzer));
  } catch (...) {
    shared.poisoned.store(true);
    throw;
  }
}

std::optional<TextAnalyzer> TokenizerManager::get(std::string_view name) const {
  const Shared& shared = *shared_;
  auto lock = acquire<std::shared_lock<std::shared_mutex>>(shared.lock);
  if (shared.poisoned.load()) panic(kLockFailure);
  auto it = shared.analyzers.find(name);
  if (it == shared.analyzers.end()) return std::nullopt;
  return it->second;
}

}  // namespace quillon
