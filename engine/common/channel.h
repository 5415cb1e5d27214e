// Channels: the one way work and results cross threads.
//
//   auto [tx, rx] = unbounded_channel<T>();    // or bounded_channel<T>(cap)
//   tx.send(v);                 // blocks while a bounded channel is full
//   std::optional<T> v = rx.recv();   // nullopt once every sender is gone
//                                     // and the queue is empty
//
// Multi-producer and multi-consumer: both ends can be copied; the channel is
// "disconnected" for receivers when the last Sender is destroyed (after the
// queued values are drained) and for senders when the last Receiver is
// destroyed (their values are then dropped and send() returns false).
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace quillon {

enum class RecvStatus { kOk, kTimeout, kDisconnected };

template <class T>
struct Received {
  RecvStatus status;
  std::optional<T> value;  // set when status is kOk
};

namespace detail {

// Channels at least this large wake waiting senders only when drained to
// half (see Receiver::pop_locked).
inline constexpr size_t kHalfWayWakeCapacity = 64;

template <class T>
struct ChannelState {
  explicit ChannelState(size_t cap) : capacity(cap) {}
  std::mutex mutex;
  std::condition_variable not_empty;
  std::condition_variable not_full;
  std::deque<T> queue;
  size_t capacity;  // 0 = unbounded
  size_t senders = 1;
  size_t receivers = 1;
};

}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard<std::mutex> lock(state_->mutex);
      ++state_->senders;
    }
  }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { reset(); }

  // Queues `value`, waiting while a bounded channel is full. In a channel of
  // 64 values or more, a sender that had to wait goes on once the channel is
  // down to half its capacity, so a fast sender and a slow receiver wake
  // each other once per half a channel, not once per value. False when no
  // receiver is left (the value is dropped).
  bool send(T value) const {
    if (!state_) return false;
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->not_full.wait(lock, [&] {
      return state_->receivers == 0 || state_->capacity == 0 || state_->queue.size() < state_->capacity;
    });
    if (state_->receivers == 0) return false;
    state_->queue.push_back(std::move(value));
    lock.unlock();
    state_->not_empty.notify_one();
    return true;
  }

  // True when no receiver is left.
  bool is_disconnected() const {
    if (!state_) return true;
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->receivers == 0;
  }

  // Drops this end now.
  void reset() {
    if (!state_) return;
    bool last;
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      last = --state_->senders == 0;
    }
    if (last) state_->not_empty.notify_all();
    state_.reset();
  }

  explicit operator bool() const { return static_cast<bool>(state_); }

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
  Receiver(const Receiver& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard<std::mutex> lock(state_->mutex);
      ++state_->receivers;
    }
  }
  Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)) {}
  Receiver& operator=(Receiver other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Receiver() { reset(); }

  // Waits for a value; nothing once the channel is drained and disconnected.
  std::optional<T> recv() const {
    if (!state_) return std::nullopt;
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->not_empty.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
    return pop_locked(lock);
  }

  // Waits at most `timeout` for a value.
  template <class Rep, class Period>
  Received<T> recv_timeout(std::chrono::duration<Rep, Period> timeout) const {
    if (!state_) return {RecvStatus::kDisconnected, std::nullopt};
    std::unique_lock<std::mutex> lock(state_->mutex);
    const bool ready = state_->not_empty.wait_for(
        lock, timeout, [&] { return !state_->queue.empty() || state_->senders == 0; });
    if (!ready) return {RecvStatus::kTimeout, std::nullopt};
    return to_received(pop_locked(lock));
  }

  // Takes a value if one is queued, without waiting.
  Received<T> try_recv() const {
    if (!state_) return {RecvStatus::kDisconnected, std::nullopt};
    std::unique_lock<std::mutex> lock(state_->mutex);
    if (state_->queue.empty()) {
      return {state_->senders == 0 ? RecvStatus::kDisconnected : RecvStatus::kTimeout, std::nullopt};
    }
    return to_received(pop_locked(lock));
  }

  // True when no sender is left (values may still be queued).
  bool is_disconnected() const {
    if (!state_) return true;
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->senders == 0;
  }

  size_t len() const {
    if (!state_) return 0;
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->queue.size();
  }

  void reset() {
    if (!state_) return;
    bool last;
    std::deque<T> dropped;  // destroyed outside the lock
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      last = --state_->receivers == 0;
      if (last) dropped.swap(state_->queue);
    }
    if (last) state_->not_full.notify_all();
    state_.reset();
  }

  explicit operator bool() const { return static_cast<bool>(state_); }

 private:
  std::optional<T> pop_locked(std::unique_lock<std::mutex>& lock) const {
    if (state_->queue.empty()) return std::nullopt;
    std::optional<T> v(std::move(state_->queue.front()));
    state_->queue.pop_front();
    // Waiting senders wait for a full channel. A large one wakes them when it
    // drains to half its capacity, each time it does: every one of them,
    // since each may have room for many values by then. A queue that drains
    // below half has passed that mark, so none is left waiting. A small one
    // (a few large values) wakes one sender per value taken.
    const size_t capacity = state_->capacity;
    const bool half_way = capacity >= detail::kHalfWayWakeCapacity;
    const bool wake = capacity != 0 && (!half_way || state_->queue.size() == capacity / 2);
    lock.unlock();
    if (wake) {
      if (half_way) {
        state_->not_full.notify_all();
      } else {
        state_->not_full.notify_one();
      }
    }
    return v;
  }
  static Received<T> to_received(std::optional<T> v) {
    if (v) return {RecvStatus::kOk, std::move(v)};
    return {RecvStatus::kDisconnected, std::nullopt};
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  auto state = std::make_shared<detail::ChannelState<T>>(0);
  return {Sender<T>(state), Receiver<T>(state)};
}

// A channel holding at most `capacity` (>= 1) queued values.
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity == 0 ? 1 : capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace quillon
