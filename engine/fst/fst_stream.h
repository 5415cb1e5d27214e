// Reading an FST: exact lookups (FstMap), ordered streams between bounds
// filtered by an automaton over bytes (FstStream), and the union of several
// streams (FstUnion).
//
// Streams run in increasing key order. The seek to the lower bound never
// visits keys below it; the first path beyond the upper bound ends the
// stream; can_match prunes every subtree under a state that can no longer
// accept. A stream keeps a copy of the Fst (its bytes are shared) and shares
// its automaton, so it may outlive the objects it was made from.
//
// Every operation that decodes nodes returns DataCorruption for damaged
// bytes instead of reading outside them.
//
// Thread safety: Fst, FstMap and the automata are immutable and may be
// shared; a stream, a union and an automaton state belong to one thread.
#pragma once

#include <algorithm>
#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/common/error.h"
#include "engine/common/result.h"
#include "engine/fst/fst.h"

namespace quillon {

// An automaton over bytes with a copyable state.
template <class A>
concept FstAutomaton = requires(const A& a, const typename A::State& s, uint8_t b) {
  { a.start() } -> std::convertible_to<typename A::State>;
  { a.is_match(s) } -> std::convertible_to<bool>;
  { a.can_match(s) } -> std::convertible_to<bool>;
  { a.accept(s, b) } -> std::convertible_to<typename A::State>;
};

// Accepts everything: plain range streams.
struct FstAlwaysMatch {
  struct State {};
  State start() const { return {}; }
  bool is_match(State) const { return true; }
  bool can_match(State) const { return true; }
  State accept(State s, uint8_t) const { return s; }

  static const std::shared_ptr<const FstAlwaysMatch>& shared();
};

// An FST set (values all 0) walked as an automaton: the state is an FST
// address, absent once the input has left the set.
class FstSetAutomaton {
 public:
  using State = std::optional<uint64_t>;
  explicit FstSetAutomaton(Fst set) : set_(std::move(set)) {}

  State start() const { return set_.root_address(); }
  bool is_match(const State& s) const;
  bool can_match(const State& s) const { return s.has_value(); }
  State accept(const State& s, uint8_t byte) const;

  const Fst& fst() const { return set_; }

 private:
  Fst set_;
};

// A lower or upper bound of a stream.
class FstBound {
 public:
  enum class Kind : uint8_t { kUnbounded, kIncluded, kExcluded };

  static FstBound unbounded() { return FstBound(); }
  static FstBound included(std::span<const uint8_t> key) { return FstBound(Kind::kIncluded, key); }
  static FstBound excluded(std::span<const uint8_t> key) { return FstBound(Kind::kExcluded, key); }

  Kind kind() const { return kind_; }
  const std::vector<uint8_t>& key() const { return key_; }

  // For an upper bound: whether `input` lies beyond it.
  bool exceeded_by(std::span<const uint8_t> input) const {
    if (kind_ == Kind::kUnbounded) return false;
    const int cmp = fst_compare_bytes(input, key_);
    return kind_ == Kind::kIncluded ? cmp > 0 : cmp >= 0;
  }

 private:
  FstBound() = default;
  FstBound(Kind kind, std::span<const uint8_t> key) : kind_(kind), key_(key.begin(), key.end()) {}
  Kind kind_ = Kind::kUnbounded;
  std::vector<uint8_t> key_;
};

struct FstStreamItem {
  // Valid until the next call of next().
  std::span<const uint8_t> key;
  uint64_t value = 0;
};

template <class A>
class FstStream {
 public:
  FstStream(FstStream&&) noexcept = default;
  FstStream& operator=(FstStream&&) noexcept = default;

  // The next (key, value); nothing at the end.
  Result<std::optional<FstStreamItem>> next();

  void push_input_byte(uint8_t byte) {
    if (input_len_ == input_.size()) input_.resize(input_.size() * 2, 0);
    input_[input_len_++] = byte;
  }

 private:
  template <class>
  friend class FstStreamBuilder;

  struct StreamState {
    FstNode node;
    uint32_t next_transition = 0;
    uint64_t sum = 0;
    typename A::State automaton_state;
    bool exhausted() const { return next_transition >= node.transition_count(); }
  };

  FstStream(Fst fst, std::shared_ptr<const A> automaton, FstBound upper)
      : fst_(std::move(fst)), automaton_(std::move(automaton)), input_(128, 0), upper_(std::move(upper)) {}

  Result<void> seek(const FstBound& lower);
  std::span<const uint8_t> input() const { return {input_.data(), input_len_}; }

  Fst fst_;
  std::shared_ptr<const A> automaton_;
  std::vector<uint8_t> input_;
  size_t input_len_ = 0;
  std::optional<uint64_t> pending_empty_;
  std::vector<StreamState> stack_;
  FstBound upper_;
};

template <class A>
class FstStreamBuilder {
 public:
  FstStreamBuilder(Fst fst, std::shared_ptr<const A> automaton)
      : fst_(std::move(fst)), automaton_(std::move(automaton)) {}

  FstStreamBuilder& set_lower_bound_included(std::span<const uint8_t> key) {
    lower_ = FstBound::included(key);
    return *this;
  }
  FstStreamBuilder& set_lower_bound_excluded(std::span<const uint8_t> key) {
    lower_ = FstBound::excluded(key);
    return *this;
  }
  FstStreamBuilder& set_upper_bound_included(std::span<const uint8_t> key) {
    upper_ = FstBound::included(key);
    return *this;
  }
  FstStreamBuilder& set_upper_bound_excluded(std::span<const uint8_t> key) {
    upper_ = FstBound::excluded(key);
    return *this;
  }

  // A stream positioned at the lower bound.
  Result<FstStream<A>> open_stream() const {
    FstStream<A> stream(fst_, automaton_, upper_);
    QUILLON_TRY(stream.seek(lower_));
    return stream;
  }

  const Fst& fst() const { return fst_; }

 private:
  Fst fst_;
  std::shared_ptr<const A> automaton_;
  FstBound lower_ = FstBound::unbounded();
  FstBound upper_ = FstBound::unbounded();
};

// An FST read as a map from keys to u64 values.
class FstMap {
 public:
  explicit FstMap(Fst fst) : fst_(std::move(fst)) {}
  static Result<FstMap, FstError> open(OwnedBytes bytes);

  // The value of `key`, or nothing when it is not a key.
  Result<std::optional<uint64_t>> get(std::span<const uint8_t> key) const;
  Result<std::optional<uint64_t>> get(std::string_view key) const {
    return get(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(key.data()), key.size()));
  }

  uint64_t len() const { return fst_.len(); }
  const Fst& fst() const { return fst_; }

  FstStreamBuilder<FstAlwaysMatch> range() const { return {fst_, FstAlwaysMatch::shared()}; }
  template <FstAutomaton A>
  FstStreamBuilder<A> search(std::shared_ptr<const A> automaton) const {
    return {fst_, std::move(automaton)};
  }

 private:
  Fst fst_;
};

struct FstIndexedValue {
  // The number of the input stream.
  size_t index = 0;
  uint64_t value = 0;
  bool operator==(const FstIndexedValue&) const = default;
};

// The union of several streams: each distinct key once, with the value of
// every stream that holds it.
template <class A = FstAlwaysMatch>
class FstUnion {
 public:
  // Pulls the first pair of every stream, stream 0 first.
  static Result<FstUnion> create(std::vector<FstStream<A>> streams);

  // Moves to the next distinct key; false at the end.
  Result<bool> next();
  // Valid after next() returned true, until the next call.
  std::span<const uint8_t> key() const { return slots_[taken_].key; }
  const std::vector<FstIndexedValue>& values() const { return current_; }

 private:
  struct Slot {
    size_t index = 0;
    std::vector<uint8_t> key;
    uint64_t value = 0;
  };
  explicit FstUnion(std::vector<FstStream<A>> streams) : streams_(std::move(streams)) {}
  // Pulls the next pair of slot i's stream and puts the slot on the heap,
  // unless the stream has ended.
  Result<void> refill(size_t slot);
  bool heap_less(size_t a, size_t b) const {
    const Slot& x = slots_[a];
    const Slot& y = slots_[b];
    const int cmp = fst_compare_bytes(x.key, y.key);
    if (cmp != 0) return cmp > 0;  // std heaps keep the greatest on top
    return x.value > y.value;
  }
  void heap_push(size_t slot) {
    heap_.push_back(slot);
    std::push_heap(heap_.begin(), heap_.end(), [this](size_t a, size_t b) { return heap_less(a, b); });
  }
  size_t heap_pop() {
    std::pop_heap(heap_.begin(), heap_.end(), [this](size_t a, size_t b) { return heap_less(a, b); });
    const size_t s = heap_.back();
    heap_.pop_back();
    return s;
  }

  std::vector<FstStream<A>> streams_;
  std::vector<Slot> slots_;
  std::vector<size_t> heap_;
  std::vector<FstIndexedValue> current_;
  size_t taken_ = 0;
  bool has_taken_ = false;
};

// ---- templates ---------------------------------------------------------------

template <class A>
Result<void> FstStream<A>::seek(const FstBound& lower) {
  const A& aut = *automaton_;
  QUILLON_TRY_ASSIGN(FstNode root, fst_.root());
  const bool empty_lower = lower.kind() == FstBound::Kind::kUnbounded || lower.key().empty();
  if (empty_lower) {
    if (lower.kind() != FstBound::Kind::kExcluded) {
      const auto start = aut.start();
      if (!upper_.exceeded_by({}) && aut.is_match(start) && root.is_final()) pending_empty_ = root.final_output();
    }
    stack_.push_back({root, 0, 0, aut.start()});
    return {};
  }
  FstNode node = root;
  uint64_t sum = 0;
  typename A::State state = aut.start();
  for (uint8_t b : lower.key()) {
    const auto i = node.find_input(b);
    if (!i) {
      stack_.push_back({node, node.first_input_greater_than(b), sum, state});
      return {};
    }
    const FstTransition t = node.transition(*i);
    typename A::State next_state = aut.accept(state, b);
    push_input_byte(b);
    stack_.push_back({node, *i + 1, sum, state});
    sum += t.output;
    QUILLON_TRY_ASSIGN(node, fst_.node(t.target));
    state = std::move(next_state);
  }
  if (lower.kind() == FstBound::Kind::kIncluded) {
    stack_.back().next_transition -= 1;
    --input_len_;
  } else {
    stack_.push_back({node, 0, sum, state});
  }
  return {};
}

template <class A>
Result<std::optional<FstStreamItem>> FstStream<A>::next() {
  if (pending_empty_) {
    const uint64_t v = *pending_empty_;
    pending_empty_.reset();
    return std::optional<FstStreamItem>(FstStreamItem{{}, v});
  }
  const A& aut = *automaton_;
  while (true) {
    while (!stack_.empty() && (stack_.back().exhausted() || !aut.can_match(stack_.back().automaton_state))) {
      stack_.pop_back();
      if (!stack_.empty()) --input_len_;
    }
    if (stack_.empty()) return std::optional<FstStreamItem>();
    StreamState& top = stack_.back();
    const FstTransition t = top.node.transition(top.next_transition);
    typename A::State next_state = aut.accept(top.automaton_state, t.input);
    const bool is_match = aut.is_match(next_state);
    FstNode target;
    if (fst_.decode(t.target, target) != nullptr) {
      stack_.clear();
      return fst_.node(t.target).error();
    }
    push_input_byte(t.input);
    top.next_transition += 1;
    const uint64_t sum = top.sum + t.output;
    // `top` may dangle after this push.
    stack_.push_back({target, 0, sum, std::move(next_state)});
    if (upper_.exceeded_by(input())) {
      stack_.clear();
      return std::optional<FstStreamItem>();
    }
    if (target.is_final() && is_match) {
      return std::optional<FstStreamItem>(FstStreamItem{input(), sum + target.final_output()});
    }
  }
}

template <class A>
Result<FstUnion<A>> FstUnion<A>::create(std::vector<FstStream<A>> streams) {
  FstUnion u(std::move(streams));
  u.slots_.resize(u.streams_.size());
  for (size_t i = 0; i < u.slots_.size(); ++i) {
    u.slots_[i].index = i;
    u.slots_[i].key.reserve(64);
    QUILLON_TRY(u.refill(i));
  }
  return u;
}

template <class A>
Result<void> FstUnion<A>::refill(size_t slot) {
  QUILLON_TRY_ASSIGN(auto item, streams_[slot].next());
  if (!item) return {};
  Slot& s = slots_[slot];
  s.key.assign(item->key.begin(), item->key.end());
  s.value = item->value;
  heap_push(slot);
  return {};
}

template <class A>
Result<bool> FstUnion<A>::next() {
  if (has_taken_) {
    has_taken_ = false;
    QUILLON_TRY(refill(taken_));
  }
  if (heap_.empty()) return false;
  const size_t first = heap_pop();
  current_.clear();
  current_.push_back({slots_[first].index, slots_[first].value});
  while (!heap_.empty() && slots_[heap_.front()].key == slots_[first].key) {
    const size_t other = heap_pop();
    current_.push_back({slots_[other].index, slots_[other].value});
    QUILLON_TRY(refill(other));
  }
  taken_ = first;
  has_taken_ = true;
  return true;
}

}  // namespace quillon
