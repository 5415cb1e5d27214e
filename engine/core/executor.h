// Executor: runs one function over a list of items and returns the results
// in item order, either on the calling thread or on a named thread pool.
//
//   Executor pool = Executor::multi_thread(2, "quillon-warm-").value();
//   Result<std::vector<int>> r = pool.map(
//       [](std::string s) -> Result<int> { return static_cast<int>(s.size()); },
//       std::vector<std::string>{"a", "bb"});
//
// Two kinds:
//   SingleThread  the items are processed one after another on the calling
//                 thread; the first error ends the map.
//   ThreadPool    one job per item on a shared pool. Every job runs to its end
//                 before map() returns, even when an early error already
//                 decided the outcome, because the jobs use the caller's frame
//                 (the function and the items). The error returned is the
//                 first one to arrive, so with several failing items it
//                 depends on scheduling.
//
// A panic (any exception) thrown by the function reaches the caller of map();
// in the pool case it is thrown again once every job has finished, and it
// wins over error results.
//
// map() called from a worker of the executor's own pool runs its jobs inline
// on that worker: queuing them behind the caller's own job could leave every
// worker waiting for jobs that no free worker is left to run.
//
// Thread safety: an Executor is an immutable handle; copies share the pool,
// which ends (after its queued jobs) when the last copy is destroyed. map()
// may be called from any thread at once. In the pool case the function is
// called from several workers concurrently and must allow that.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/common/channel.h"
#include "engine/common/error.h"
#include "engine/common/result.h"

namespace quillon {

class ThreadPool;

namespace executor_detail {

template <class T>
struct MapValue {
  static_assert(sizeof(T) == 0, "the mapped function must return Result<R>");
};
template <class R>
struct MapValue<Result<R>> {
  static_assert(!std::is_void_v<R>, "the mapped function must return a value");
  using type = R;
};

}  // namespace executor_detail

// The value type R of a function of Item returning Result<R>.
template <class F, class Item>
using MapValueT = typename executor_detail::MapValue<std::invoke_result_t<const F&, Item&&>>::type;

class Executor {
 public:
  enum class Kind { kSingleThread, kThreadPool };

  static Executor single_thread();
  // A pool of `num_threads` workers named prefix + n (n from 0). SystemError
  // with the pool's own text when it cannot be built.
  static Result<Executor> multi_thread(size_t num_threads, std::string prefix);

  Kind kind() const { return pool_ ? Kind::kThreadPool : Kind::kSingleThread; }

  // Applies `function` (Item -> Result<R>) to every item, each item moved in.
  template <class Item, class F, class R = MapValueT<F, Item>>
  Result<std::vector<R>> map(const F& function, std::vector<Item> items) const;

 private:
  explicit Executor(std::shared_ptr<ThreadPool> pool) : pool_(std::move(pool)) {}

  // Runs job(0) .. job(n - 1) on the pool (inline when called from one of its
  // workers) and returns once all have finished; then rethrows the exception
  // of the lowest-numbered job that threw, if any.
  void run_scope(size_t n, const std::function<void(size_t)>& job) const;

  std::shared_ptr<ThreadPool> pool_;  // null for SingleThread
};

template <class Item, class F, class R>
Result<std::vector<R>> Executor::map(const F& function, std::vector<Item> items) const {
  std::vector<R> values;
  values.reserve(items.size());
  if (!pool_) {
    for (Item& item : items) {
      Result<R> result = function(std::move(item));
      if (!result.ok()) return std::move(result).error();
      values.push_back(std::move(result).value());
    }
    return values;
  }

  const size_t n = items.size();
  auto channel = unbounded_channel<std::pair<size_t, Result<R>>>();
  Sender<std::pair<size_t, Result<R>>>& tx = channel.first;
  const Receiver<std::pair<size_t, Result<R>>>& rx = channel.second;
  run_scope(n, [&function, &items, &tx](size_t i) {
    tx.send({i, function(std::move(items[i]))});
  });
  tx.reset();

  std::vector<std::optional<R>> slots(n);
  while (auto received = rx.recv()) {
    auto& [index, result] = *received;
    if (!result.ok()) return std::move(result).error();
    slots[index].emplace(std::move(result).value());
  }
  for (std::optional<R>& slot : slots) {
    if (!slot) return QuillonError::internal_error("One of the mapped execution failed.");
    values.push_back(std::move(*slot));
  }
  return values;
}

}  // namespace quillon
