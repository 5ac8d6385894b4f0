// The plain, owned data of spans and events, as subscribers that keep records see them (the
// capture sink of tests, the console printer). The tracing core itself keeps a span in the
// compact form of span_data.hpp and builds these only for such subscribers.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vorn::tracing {

enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

std::string_view level_name(Level level);  // "TRACE", "DEBUG", "INFO", "WARN", "ERROR"

// A field declared without a value holds std::monostate until it is recorded (and stays
// empty if it never is).
using FieldValue = std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string>;

struct Field {
  std::string name;
  FieldValue value;
};
using Fields = std::vector<Field>;

// 128-bit trace id in its big-endian 16-byte form, as OpenTelemetry writes it.
using TraceId = std::array<std::uint8_t, 16>;
// Span ids are never 0; 0 means "no span".
using SpanId = std::uint64_t;

// Nanoseconds since the Unix epoch.
using UnixNanos = std::uint64_t;

struct SpanContext {
  TraceId trace_id{};
  SpanId span_id = 0;
  bool sampled = true;
  bool valid() const { return span_id != 0; }
};

// Where a span or event was written, and on which thread it happened.
struct Origin {
  std::string_view file;
  std::uint32_t line = 0;
  std::uint64_t thread_id = 0;
  std::string thread_name;
};

struct EventRecord {
  Level level = Level::Info;
  std::string target;    // "vorn_fuse", "vorn_fuse::gql_api", "vorn_fuse::gql_sub"
  std::string message;
  Fields fields;
  UnixNanos time = 0;
  SpanId parent = 0;     // the span current when the event was recorded; 0 for none
  Origin origin;
};

// The complete record of a span, handed over when the span closes.
struct SpanRecord {
  std::string name;      // "area:op", for example "network:plinth.get_subtree"
  std::string target;
  Level level = Level::Info;
  SpanContext context;
  SpanId parent = 0;     // 0 for a root span
  Fields fields;         // in declaration order, with their last recorded values
  std::vector<EventRecord> events;
  // What the span limits left out (span_limits.hpp): fields given a value past the attribute
  // limit, and events past the event limit. Saturate rather than wrap.
  std::uint32_t dropped_attributes_count = 0;
  std::uint32_t dropped_events_count = 0;
  UnixNanos start = 0;
  UnixNanos end = 0;
  std::uint64_t busy_ns = 0;  // time spent entered
  std::uint64_t idle_ns = 0;  // time alive but not entered
  Origin origin;
};

}  // namespace vorn::tracing
