/*
 * Keeps weak pointers to the generations handed out, so that a generation drops off the list once
 * its last holder lets go.
 */
#include "engine/searcher/generation.h"

namespace quillon {

std::shared_ptr<const SearcherGeneration> GenerationInventory::track(SearcherGeneration generation) {
  auto tracked = std::make_shared<const SearcherGeneration>(std::move(generation));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Clears dead entries on each registration, so the list does not grow with every reload.
    std::erase_if(items_, [](const auto& item) { return item.expired(); });
    items_.push_back(tracked);
  }
  added_.notify_all();
  return tracked;
}

std::vector<std::shared_ptr<const SearcherGeneration>> GenerationInventory::list() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::shared_ptr<const SearcherGeneration>> live;
  std::erase_if(items_, [](const auto& item) { return item.expired(); });
  for (const auto& item : items_) {
    // The last holder may let go after the erase above, since that does not take this mutex;
    // lock() then gives null.
    if (auto generation = item.lock()) live.push_back(std::move(generation));
  }
  return live;
}

}  // namespace quillon
