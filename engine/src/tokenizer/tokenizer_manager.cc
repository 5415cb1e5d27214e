#include "engine/src/tokenizer/tokenizer_manager.h"

#include <mutex>
#include <system_error>
#include <utility>

#include "engine/common/panic.h"
#include "engine/src/tokenizer/raw_tokenizer.h"

namespace quillon {

namespace {

constexpr std::string_view kLockFailure = "Acquiring the lock should never fail";

// The analysers every manager starts with, registered in this order. Still
// to come, after "raw": "default", "en_stem", "whitespace", "jieba" and
// "jieba_nohmm". The segmenting ones are registered without a segmenter of
// their own, so building a manager never builds the shared segmenter.
void register_default_analyzers(TokenizerManager& manager) {
  manager.register_analyzer("raw", RawTokenizer());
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
