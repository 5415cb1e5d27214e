/*
 * Runs a reader's warmers on a new Searcher and later tells them which generations are still
 * alive. Warming prunes the dropped warmers, starts the collection thread if needed, records the
 * generation id and then calls the warmers, directly or on a pool. The thread wakes about once a
 * second and compares the recorded ids with the inventory's list. Both paths hold mutex_
 * throughout, so a collection pass waits for a running warming and the other way round.
 */
#include "engine/searcher/warming.h"

#include <chrono>
#include <thread>

#include "engine/common/thread.h"
#include "engine/core/executor.h"
#include "engine/searcher/searcher.h"

namespace quillon {

std::shared_ptr<WarmingState> WarmingState::create(size_t num_warming_threads,
                                                   std::vector<std::weak_ptr<SearcherWarmer>> warmers,
                                                   std::shared_ptr<GenerationInventory> inventory) {
  return std::shared_ptr<WarmingState>(new WarmingState(num_warming_threads, std::move(warmers), std::move(inventory)));
}

// The caller must hold mutex_, which is not recursive. The returned shared pointers keep the
// warmers alive while they are being called, even if their owner drops them meanwhile.
std::vector<std::shared_ptr<SearcherWarmer>> WarmingState::pruned_warmers_locked() {
  std::vector<std::shared_ptr<SearcherWarmer>> live;
  std::vector<std::weak_ptr<SearcherWarmer>> kept;
  for (const auto& weak : warmers_) {
    if (auto warmer = weak.lock()) {
      // Must come before the move below, which leaves warmer empty.
      kept.push_back(warmer);
      live.push_back(std::move(warmer));
    }
  }
  warmers_ = std::move(kept);
  return live;
}

size_t WarmingState::num_live_warmers() {
  std::lock_guard<std::mutex> lock(mutex_);
  return pruned_warmers_locked().size();
}

bool WarmingState::gc_thread_started() {
  std::lock_guard<std::mutex> lock(mutex_);
  return gc_thread_started_;
}

Result<void> WarmingState::warm_new_searcher_generation(const Searcher& searcher) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::vector<std::shared_ptr<SearcherWarmer>> warmers = pruned_warmers_locked();
  if (warmers.empty()) return {};
  if (!gc_thread_started_) {
    // The thread gets only a weak pointer; a shared one would keep this state alive for as long as
    // the loop runs, and the loop would never end.
    auto thread = spawn_thread("quillon-warm-gc", [weak = weak_from_this()] { gc_loop(weak); });
    if (!thread.ok()) return QuillonError::system_error("Failed to spawn warmer GC thread");
    thread->detach();
    // Set only after a successful start, so a failed spawn is tried again at the next warming.
    gc_thread_started_ = true;
  }
  // Recorded before the warmers run, so that state left by a warming that fails halfway is still
  // collected once the generation is gone.
  warmed_generation_ids_.insert(searcher.generation().generation_id);
  // No pool is made for fewer than two threads: 4 allowed threads with 1 warmer give 1, and a
  // setting of 0 also warms on the calling thread. There the first failure skips the remaining
  // warmers.
  const size_t n = std::min(num_warming_threads_, warmers.size());
  if (n < 2) {
    for (const auto& warmer : warmers) QUILLON_TRY(warmer->warm(searcher));
    return {};
  }
  QUILLON_TRY_ASSIGN(const Executor pool, Executor::multi_thread(n, "quillon-warm-"));
  QUILLON_TRY(pool.map(
      [&searcher](const std::shared_ptr<SearcherWarmer>& warmer) -> Result<bool> {
        QUILLON_TRY(warmer->warm(searcher));
        return true;
      },
      warmers));
  return {};
}

bool WarmingState::gc_maybe() {
  std::lock_guard<std::mutex> lock(mutex_);
  return gc_maybe_locked();
}

bool WarmingState::gc_maybe_locked() {
  const std::vector<std::shared_ptr<const SearcherGeneration>> live = inventory_->list();
  std::set<uint64_t> live_ids;
  for (const auto& generation : live) live_ids.insert(generation->generation_id);
  bool all_live = true;
  // With warmed ids 0 and 1 and only 1 still alive, 0 is missing and the warmers are called. With
  // no recorded ids the flag stays true and nothing happens.
  for (uint64_t id : warmed_generation_ids_) all_live = all_live && live_ids.count(id) > 0;
  if (all_live) return false;
  for (const auto& warmer : pruned_warmers_locked()) warmer->garbage_collect(live);
  // Dead ids must leave the set, or every later pass would call the warmers again.
  warmed_generation_ids_ = std::move(live_ids);
  return true;
}

// Once a second; a late pass shifts the schedule rather than causing a
// burst. The thread ends once its reader's state is gone, instead of
// ticking for the rest of the process with nothing to do.
void WarmingState::gc_loop(std::weak_ptr<WarmingState> weak) {
  using Clock = std::chrono::steady_clock;
  auto next = Clock::now() + std::chrono::seconds(1);
  while (true) {
    std::this_thread::sleep_until(next);
    // If a pass due at second 5 lasts until 7.5, the next starts at once and the one after it is
    // due at 8.5.
    next = std::max(Clock::now(), next) + std::chrono::seconds(1);
    // Locked only for one pass and released before the next sleep, so the thread does not hold the
    // state while it waits.
    const std::shared_ptr<WarmingState> state = weak.lock();
    if (!state) return;
    run_guarded([&] { state->gc_maybe(); });
  }
}

}  // namespace quillon
