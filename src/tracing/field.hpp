// Field values as call sites pass them. They borrow strings instead of copying them, so a span
// or event that the filter rejects costs nothing; a kept span copies them into its own record.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "tracing/record_view.hpp"

namespace vorn::tracing {

// Declares a field without a value; `Span::record` fills it in later.
struct Empty {};
inline constexpr Empty empty{};

class FieldArgValue {
 public:
  using Borrowed = ValueView;

  FieldArgValue(Empty) {}
  FieldArgValue(bool v) : value_(v) {}
  template <std::signed_integral I>
  FieldArgValue(I v) : value_(static_cast<std::int64_t>(v)) {}
  template <std::unsigned_integral U>
    requires(!std::same_as<U, bool>)
  FieldArgValue(U v) : value_(static_cast<std::uint64_t>(v)) {}
  template <std::floating_point F>
  FieldArgValue(F v) : value_(static_cast<double>(v)) {}
  FieldArgValue(std::string_view v) : value_(v) {}
  FieldArgValue(const char* v) : value_(std::string_view(v)) {}
  FieldArgValue(const std::string& v) : value_(std::string_view(v)) {}

  const Borrowed& borrowed() const { return value_; }

 private:
  Borrowed value_;
};

// One `{"name", value}` pair of a span's or event's field list.
struct FieldArg {
  FieldArg(std::string_view name, FieldArgValue value) : name(name), value(value) {}
  std::string_view name;
  FieldArgValue value;

  FieldView view() const { return {name, value.borrowed()}; }
};

}  // namespace vorn::tracing
