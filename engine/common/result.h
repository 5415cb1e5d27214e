// Result<T, E>: the value of an operation or the error that stopped it.
//
// Every fallible engine operation returns one; expected failures never throw.
// A Result is constructed implicitly from a T or from an E (use `Err(e)` when
// T and E could be confused). `void` results hold only the error.
#pragma once

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

#include "engine/common/panic.h"

namespace quillon {

class QuillonError;

template <class E>
struct Err {
  E error;
  explicit Err(E e) : error(std::move(e)) {}
};

template <class T, class E = QuillonError>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  template <class U = T,
            std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                 !std::is_same_v<std::decay_t<U>, Result> &&
                                 !std::is_same_v<std::decay_t<U>, E>,
                             int> = 0>
  Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}
  Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}
  // Any error convertible to E (a sub-error into QuillonError).
  template <class F>
    requires(std::is_convertible_v<F &&, E> && !std::is_constructible_v<T, F &&> &&
             !std::is_same_v<std::decay_t<F>, E> && !std::is_same_v<std::decay_t<F>, Result>)
  Result(F&& error) : v_(std::in_place_index<1>, E(std::forward<F>(error))) {}
  template <class F, std::enable_if_t<std::is_constructible_v<E, F&&>, int> = 0>
  Result(Err<F> err) : v_(std::in_place_index<1>, std::move(err.error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // REQUIRES: ok().
  T& value() & { check_ok(); return std::get<0>(v_); }
  const T& value() const& { check_ok(); return std::get<0>(v_); }
  T&& value() && { check_ok(); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // REQUIRES: !ok().
  E& error() & { check_err(); return std::get<1>(v_); }
  const E& error() const& { check_err(); return std::get<1>(v_); }
  E&& error() && { check_err(); return std::get<1>(std::move(v_)); }

  T value_or(T fallback) const& { return ok() ? std::get<0>(v_) : std::move(fallback); }

 private:
  void check_ok() const {
    if (!ok()) panic("called value() on an error result");
  }
  void check_err() const {
    if (ok()) panic("called error() on a successful result");
  }
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  Result(E error) : err_(std::move(error)), has_err_(true) {}
  template <class F>
    requires(std::is_convertible_v<F &&, E> && !std::is_same_v<std::decay_t<F>, E> &&
             !std::is_same_v<std::decay_t<F>, Result>)
  Result(F&& error) : err_(E(std::forward<F>(error))), has_err_(true) {}
  template <class F, std::enable_if_t<std::is_constructible_v<E, F&&>, int> = 0>
  Result(Err<F> err) : err_(std::move(err.error)), has_err_(true) {}

  bool ok() const { return !has_err_; }
  explicit operator bool() const { return ok(); }
  void value() const {
    if (has_err_) panic("called value() on an error result");
  }
  E& error() & { check_err(); return *err_ptr(); }
  const E& error() const& { check_err(); return *err_ptr(); }
  E&& error() && { check_err(); return std::move(*err_ptr()); }

 private:
  void check_err() const {
    if (!has_err_) panic("called error() on a successful result");
  }
  E* err_ptr() { return &std::get<1>(err_); }
  const E* err_ptr() const { return &std::get<1>(err_); }
  // monostate keeps E from needing a default constructor.
  std::variant<std::monostate, E> err_;
  bool has_err_ = false;
};

}  // namespace quillon

// Propagates the error of `expr` out of the enclosing function.
#define QUILLON_TRY(expr)                                   \
  do {                                                      \
    auto&& quillon_try_result_ = (expr);                    \
    if (!quillon_try_result_.ok())                          \
      return std::move(quillon_try_result_).error();        \
  } while (0)

#define QUILLON_CONCAT_INNER_(a, b) a##b
#define QUILLON_CONCAT_(a, b) QUILLON_CONCAT_INNER_(a, b)

// Declares `lhs` from the value of `expr`, or propagates its error.
#define QUILLON_TRY_ASSIGN(lhs, expr) \
  QUILLON_TRY_ASSIGN_IMPL_(QUILLON_CONCAT_(quillon_try_, __LINE__), lhs, expr)
#define QUILLON_TRY_ASSIGN_IMPL_(tmp, lhs, expr) \
  auto tmp = (expr);                             \
  if (!tmp.ok()) return std::move(tmp).error();  \
  lhs = std::move(tmp).value()
