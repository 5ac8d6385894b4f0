// Borrowed forms of fields, events and origins: what call sites hand in and what a span keeps
// in its own storage. They refer to texts they do not own, so they cost no allocation; the
// owned forms in record.hpp are built from them only for subscribers that keep records.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <variant>

#include "tracing/record.hpp"

namespace vorn::tracing {

// std::monostate for a field declared without a value.
using ValueView = std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string_view>;

struct FieldView {
  std::string_view name;
  ValueView value;
};

struct OriginView {
  std::string_view file;
  std::uint32_t line = 0;
  std::uint64_t thread_id = 0;
  std::string_view thread_name;
};

struct EventView {
  Level level = Level::Info;
  std::string_view target;
  std::string_view message;
  std::span<const FieldView> fields;
  UnixNanos time = 0;
  SpanId parent = 0;
  OriginView origin;
};

inline bool has_value(const ValueView& value) { return !std::holds_alternative<std::monostate>(value); }

ValueView view_of(const FieldValue& value);
FieldValue owned(const ValueView& value);
Field owned(const FieldView& field);
Origin owned(const OriginView& origin);
EventRecord owned(const EventView& event);

}  // namespace vorn::tracing
