// An owning reference to a live span, counted in the span itself (one allocation per span, and
// the record can be handed over whole when the last reference goes).
#pragma once

#include <utility>

namespace vorn::tracing::detail {

class SpanState;

class SpanRef {
 public:
  SpanRef() noexcept = default;
  // Adopts a state whose count already includes this reference.
  static SpanRef adopt(SpanState* state) noexcept { return SpanRef(state); }
  SpanRef(const SpanRef& other) noexcept;
  SpanRef(SpanRef&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
  SpanRef& operator=(SpanRef other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~SpanRef();

  SpanState* get() const noexcept { return state_; }
  SpanState* operator->() const noexcept { return state_; }
  explicit operator bool() const noexcept { return state_ != nullptr; }
  void reset() noexcept { SpanRef().swap(*this); }
  void swap(SpanRef& other) noexcept { std::swap(state_, other.state_); }
  friend bool operator==(const SpanRef& a, const SpanRef& b) noexcept { return a.state_ == b.state_; }

 private:
  explicit SpanRef(SpanState* state) noexcept : state_(state) {}
  SpanState* state_ = nullptr;
};

}  // namespace vorn::tracing::detail
