// The --debug output: one line on standard output per event and per span creation, entry,
// exit and close, each prefixed by the span scope it happened in:
//   2024-05-01T12:00:00.000000Z  INFO fs:read{ino=2 fh=7}: new
//   2024-05-01T12:00:00.000000Z  INFO fs:read{ino=2 fh=7}: vorn_fuse: read done bytes=10
//   2024-05-01T12:00:00.000000Z  INFO fs:read{ino=2 fh=7}: close time.busy=1.20ms time.idle=35.0µs
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <unordered_map>

#include "tracing/record.hpp"

namespace vorn::telemetry {

// Colours unless NO_COLOR holds a non-empty value (a value that is not UTF-8 counts as unset).
bool console_colour_wanted(const std::optional<std::string>& no_color);

// "1.20ms", "35.0µs", "352ns", "2.00s": three significant digits in the largest fitting unit.
std::string format_duration(std::uint64_t nanos);

class ConsolePrinter {
 public:
  using Clock = std::function<tracing::UnixNanos()>;
  ConsolePrinter(std::ostream& out, bool colour, Clock clock = {});

  void on_new_span(const tracing::SpanRecord& span);
  void on_record(tracing::SpanId span, const tracing::Field& field);
  void on_enter(tracing::SpanId span);
  void on_exit(tracing::SpanId span);
  void on_event(const tracing::EventRecord& event);
  void on_close(const tracing::SpanRecord& span);

 private:
  struct LiveSpan {
    std::string name;
    tracing::Level level;
    tracing::SpanId parent;
    tracing::Fields fields;
  };
  // Lines are written whole under this lock so that threads never interleave within a line.
  void span_line(tracing::SpanId id, std::string_view what);
  std::string prefix(tracing::UnixNanos time, tracing::Level level) const;
  std::string scope(tracing::SpanId innermost) const;
  std::string fields_text(const tracing::Fields& fields) const;
  std::string paint(std::string_view text, std::string_view code) const;

  std::ostream& out_;
  const bool colour_;
  Clock clock_;
  mutable std::mutex mutex_;
  std::unordered_map<tracing::SpanId, LiveSpan> live_;
};

}  // namespace vorn::telemetry
