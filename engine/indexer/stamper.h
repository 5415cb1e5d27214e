// Stamper: the operation stamps of one index writer.
//
// Every added document, delete, commit and merge decision takes the next
// stamp, so the stamps order everything that happens to the index. A writer
// starts at the stamp of the last commit read from "meta.json".
//
// Thread safety: one atomic counter shared by the writer's owner thread and
// the updater thread; stamp() may be called from any thread.
#pragma once

#include <atomic>
#include <memory>

#include "engine/index/opstamp.h"

namespace quillon {

class Stamper {
 public:
  explicit Stamper(Opstamp first) : next_(std::make_shared<std::atomic<Opstamp>>(first)) {}

  // The next stamp; the counter moves on by one. Copies share the counter.
  Opstamp stamp() const { return next_->fetch_add(1, std::memory_order_relaxed); }
  // The stamp the next call will give.
  Opstamp peek() const { return next_->load(std::memory_order_relaxed); }

 private:
  std::shared_ptr<std::atomic<Opstamp>> next_;
};

}  // namespace quillon
