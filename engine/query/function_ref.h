// FnRef: a non-owning reference to a callable, for the per-document
// callbacks of the weights' iteration operations. Cheaper than
// std::function (no allocation, one indirect call) and safe because every
// callback outlives the call it is passed to.
//
// Component `query`; header-only; any thread.
#pragma once

#include <type_traits>
#include <utility>

namespace quillon {

template <class Sig>
class FnRef;

template <class R, class... Args>
class FnRef<R(Args...)> {
 public:
  template <class F>
    requires(!std::is_same_v<std::decay_t<F>, FnRef> && std::is_invocable_r_v<R, F&, Args...>)
  FnRef(F&& f)  // NOLINT: implicit, like a function pointer
      : object_(const_cast<void*>(static_cast<const void*>(&f))),
        call_([](void* object, Args... args) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(object))(std::forward<Args>(args)...);
        }) {}

  R operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

 private:
  void* object_;
  R (*call_)(void*, Args...);
};

}  // namespace quillon
