// Spans as an OTLP ExportTraceServiceRequest, written by hand from the protocol's field
// numbers (no generated code). All spans of a request share one resource and one scope.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "telemetry/protobuf_writer.hpp"
#include "tracing/record.hpp"
#include "tracing/span_data.hpp"

namespace vorn::telemetry {

// Attributes in the order they are written; keys are unique.
using Attributes = tracing::Fields;

struct Resource {
  Attributes attributes;
};

struct InstrumentationScope {
  std::string name;
  std::string version;  // empty: not written
};

// Attribute names added to every exported span besides its own fields.
inline constexpr std::string_view kCodeFilepath = "code.filepath";
inline constexpr std::string_view kCodeLineno = "code.lineno";
inline constexpr std::string_view kThreadId = "thread.id";
inline constexpr std::string_view kThreadName = "thread.name";
inline constexpr std::string_view kBusyNs = "busy_ns";
inline constexpr std::string_view kIdleNs = "idle_ns";

// Span attributes: the span's recorded fields (empty ones left out), then the bridge attributes
// (code file and line, thread id and name when known, busy and idle time), at most
// kMaxAttributesPerSpan in all; the span's dropped counts carry what the limits left out.
// Event attributes: the event's fields, then "level" and "target". A span with an error event
// gets status error.
// Writes the request into `out` (cleared first), reusing its memory.
void encode_export_request(ProtobufWriter& out, const Resource& resource, const InstrumentationScope& scope,
                           std::span<const tracing::ClosedSpan> spans);
std::string encode_export_request(const Resource& resource, const InstrumentationScope& scope,
                                  std::span<const tracing::ClosedSpan> spans);

}  // namespace vorn::telemetry
