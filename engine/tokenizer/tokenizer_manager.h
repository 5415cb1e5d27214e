// TokenizerManager: the registry of analysers by name.
//
// Every index holds two managers made by `make_default` (one for text fields,
// one for the text of fast fields normalised by a named tokenizer); the
// segment writer, the query parser and the snippet code ask them for
// analysers by name.
//
// One map, shared: copies of a manager share the same map by reference
// count, so an analyser registered through one copy is visible through all.
// The map never hands out its analysers: `get` returns the caller's own copy,
// so registrations are never changed by use and streams never cross threads.
//
// Names are UTF-8 texts compared byte for byte.
//
// C++ reserves the words `default` and `register`: the manager's default
// construction is `make_default` and its registration `register_analyzer`.
//
// Thread safety: every operation may be called from any thread. `get` takes
// the read lock for the lookup and the copy only, so lookups run in
// parallel; `register_analyzer` takes the write lock. Should acquiring the
// lock fail, or a registration fail while holding it (which leaves the lock
// poisoned for every later use), the thread stops with "Acquiring the lock
// should never fail".
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "engine/common/thread_annotations.h"
#include "engine/tokenizer/token_stream.h"

namespace quillon {

class TokenizerManager {
 public:
  // A new manager (a new map) holding the engine's analysers.
  static TokenizerManager make_default();

  // Copies share the map.
  TokenizerManager(const TokenizerManager&) = default;
  TokenizerManager& operator=(const TokenizerManager&) = default;

  // Stores `analyzer` under a copy of `name`; an analyser already registered
  // under that name is replaced and destroyed.
  void register_analyzer(std::string_view name, TextAnalyzer analyzer);

  // A copy of the analyser registered under `name`; nothing when the name is
  // unknown (the caller reports that in its own words).
  std::optional<TextAnalyzer> get(std::string_view name) const;

 private:
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
  };
  using AnalyzerMap = std::unordered_map<std::string, TextAnalyzer, NameHash, std::equal_to<>>;

  struct Shared {
    mutable std::shared_mutex lock;
    AnalyzerMap analyzers GUARDED_BY(lock);
    // Set when a registration failed while holding the write lock.
    std::atomic<bool> poisoned{false};
  };

  // Empty; only `make_default` makes managers.
  TokenizerManager() : shared_(std::make_shared<Shared>()) {}

  std::shared_ptr<Shared> shared_;
};

}  // namespace quillon
