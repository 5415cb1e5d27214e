// Warming: SearcherWarmer, an object that prepares per-Searcher state as
// soon as a new Searcher is built (before it is published) and drops it
// once no Searcher of a generation is alive; WarmingState, which keeps a
// reader's warmers, runs them, and owns the "quillon-warm-gc" thread that
// once a second tells them which generations are still alive.
//
// Component `searcher` (see searcher.h). The reader holds its warmers only
// weakly: a warmer its owner dropped is forgotten at the next pruning. With
// no live warmer nothing runs and no thread is started (the application's
// readers have none).
//
// Thread safety: WarmingState's mutex serialises warming and collection
// passes; warmers must accept calls from the reload thread, the pool
// threads and the collection thread.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "engine/common/result.h"
#include "engine/searcher/generation.h"

namespace quillon {

class Searcher;

class SearcherWarmer {
 public:
  virtual ~SearcherWarmer() = default;
  virtual Result<void> warm(const Searcher& searcher) = 0;
  // Drop state of generations not in `live`.
  virtual void garbage_collect(const std::vector<std::shared_ptr<const SearcherGeneration>>& live) = 0;
};

class WarmingState : public std::enable_shared_from_this<WarmingState> {
 public:
  // Starts no thread.
  static std::shared_ptr<WarmingState> create(size_t num_warming_threads,
                                              std::vector<std::weak_ptr<SearcherWarmer>> warmers,
                                              std::shared_ptr<GenerationInventory> inventory);

  // Runs every live warmer on `searcher` (on a pool of up to
  // num_warming_threads threads when two or more are allowed and alive);
  // the first failure is returned. Starts the collection thread at the
  // first warming that finds a live warmer (SystemError "Failed to spawn
  // warmer GC thread" when it cannot).
  Result<void> warm_new_searcher_generation(const Searcher& searcher);
  // One collection pass: when a warmed generation is no longer alive, every
  // live warmer is told the live ones. Returns whether it did.
  bool gc_maybe();

  size_t num_live_warmers();
  bool gc_thread_started();

 private:
  WarmingState(size_t num_warming_threads, std::vector<std::weak_ptr<SearcherWarmer>> warmers,
               std::shared_ptr<GenerationInventory> inventory)
      : num_warming_threads_(num_warming_threads), warmers_(std::move(warmers)), inventory_(std::move(inventory)) {}

  std::vector<std::shared_ptr<SearcherWarmer>> pruned_warmers_locked();
  bool gc_maybe_locked();
  static void gc_loop(std::weak_ptr<WarmingState> weak);

  std::mutex mutex_;
  size_t num_warming_threads_;
  std::vector<std::weak_ptr<SearcherWarmer>> warmers_;
  bool gc_thread_started_ = false;
  std::set<uint64_t> warmed_generation_ids_;
  std::shared_ptr<GenerationInventory> inventory_;
};

}  // namespace quillon
