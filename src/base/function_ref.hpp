// Non-owning reference to a callable, for callbacks that never outlive the call they are
// passed to (cheaper than std::function: no allocation, no copy of the callable).
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

namespace vorn {

template <class Signature>
class FunctionRef;

template <class R, class... Args>
class FunctionRef<R(Args...)> {
 public:
  // A plain function (a function name decays to this).
  FunctionRef(R (*fn)(Args...))  // NOLINT: implicit by design
      : fn_(fn), call_([](Target t, Args... args) -> R {
          return t.fn(std::forward<Args>(args)...);
        }) {}

  // Any other callable object; it must outlive this reference.
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef> &&
             !std::is_function_v<std::remove_reference_t<F>> &&
             !std::is_pointer_v<std::remove_cvref_t<F>> &&
             std::is_invocable_r_v<R, F&, Args...>)
  FunctionRef(F&& f)  // NOLINT: implicit by design
      : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](Target t, Args... args) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(t.object))(
              std::forward<Args>(args)...);
        }) {}

  R operator()(Args... args) const { return call_(target(), std::forward<Args>(args)...); }

 private:
  union Target {
    void* object;
    R (*fn)(Args...);
  };
  Target target() const {
    Target t;
    if (fn_) t.fn = fn_;
    else t.object = object_;
    return t;
  }

  void* object_ = nullptr;
  R (*fn_)(Args...) = nullptr;
  R (*call_)(Target, Args...);
};

}  // namespace vorn
