// FutureResult<T>: the one-shot result of work done on another thread.
//
//   auto [future, promise] = FutureResult<int>::create("One of the callback panicked.");
//   spawn_thread("worker", [p = std::move(promise)]() mutable { p.send(42); });
//   Result<int> r = std::move(future).wait();
//
// A FutureResult is either already failed (made from a QuillonError) or in
// flight. The worker sends exactly one result; a Promise destroyed without
// sending makes wait() return SystemError with the message given to create().
// A value sent after the FutureResult was dropped is discarded.
//
// Thread safety: the Promise may be moved to and used from any thread; wait()
// is called once, by the holder of the FutureResult.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "engine/common/channel.h"
#include "engine/common/error.h"
#include "engine/common/result.h"

namespace quillon {

template <class T>
class FuturePromise {
 public:
  FuturePromise() = default;
  explicit FuturePromise(Sender<Result<T>> tx) : tx_(std::move(tx)) {}
  FuturePromise(FuturePromise&&) noexcept = default;
  FuturePromise& operator=(FuturePromise&&) noexcept = default;
  FuturePromise(const FuturePromise&) = delete;
  FuturePromise& operator=(const FuturePromise&) = delete;

  // Sends the one result; later calls do nothing.
  void send(Result<T> result) {
    if (!tx_) return;
    tx_.send(std::move(result));
    tx_.reset();
  }

 private:
  Sender<Result<T>> tx_;
};

template <class T>
class FutureResult {
 public:
  static std::pair<FutureResult, FuturePromise<T>> create(std::string error_msg_if_dropped) {
    auto [tx, rx] = bounded_channel<Result<T>>(1);
    FutureResult f;
    f.rx_ = std::move(rx);
    f.error_msg_ = std::move(error_msg_if_dropped);
    return {std::move(f), FuturePromise<T>(std::move(tx))};
  }

  // Already failed.
  FutureResult(QuillonError error) : failed_(std::move(error)) {}

  FutureResult(FutureResult&&) noexcept = default;
  FutureResult& operator=(FutureResult&&) noexcept = default;

  // Blocks until the result arrives; consumes the FutureResult.
  Result<T> wait() && {
    if (failed_) return std::move(*failed_);
    std::optional<Result<T>> r = rx_.recv();
    if (!r) return QuillonError::system_error(error_msg_);
    return std::move(*r);
  }

 private:
  FutureResult() = default;
  std::optional<QuillonError> failed_;
  Receiver<Result<T>> rx_;
  std::string error_msg_;
};

}  // namespace quillon
