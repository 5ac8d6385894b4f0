#include "telemetry/otlp_encoding.hpp"

#include <algorithm>
#include <limits>

#include "telemetry/protobuf_writer.hpp"
#include "telemetry/redaction.hpp"
#include "tracing/span_limits.hpp"

namespace vorn::telemetry {
namespace {

// Field numbers of the OTLP messages written here.
namespace request { constexpr std::uint32_t kResourceSpans = 1; }
namespace resource_spans { constexpr std::uint32_t kResource = 1, kScopeSpans = 2; }
namespace scope_spans { constexpr std::uint32_t kScope = 1, kSpans = 2; }
namespace resource { constexpr std::uint32_t kAttributes = 1; }
namespace scope { constexpr std::uint32_t kName = 1, kVersion = 2; }
namespace span {
constexpr std::uint32_t kTraceId = 1, kSpanId = 2, kParentSpanId = 4, kName = 5, kKind = 6, kStartTime = 7,
                        kEndTime = 8, kAttributes = 9, kDroppedAttributesCount = 10, kEvents = 11,
                        kDroppedEventsCount = 12, kStatus = 15, kFlags = 16;
}
namespace event { constexpr std::uint32_t kTime = 1, kName = 2, kAttributes = 3; }
namespace status { constexpr std::uint32_t kCode = 3; }
namespace key_value { constexpr std::uint32_t kKey = 1, kValue = 2; }
namespace any_value {
constexpr std::uint32_t kString = 1, kBool = 2, kInt = 3, kDouble = 4;
}

constexpr std::uint64_t kSpanKindInternal = 1;
constexpr std::uint64_t kStatusError = 2;
constexpr std::uint32_t kTraceFlagSampled = 0x01;

std::string span_id_bytes(tracing::SpanId id) {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((id >> (8 * (7 - i))) & 0xff);
  return out;
}

ProtobufWriter any_value_of(const tracing::FieldValue& value) {
  ProtobufWriter w;
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool>) {
          w.varint_field(any_value::kBool, v ? 1 : 0);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          w.varint_field(any_value::kInt, static_cast<std::uint64_t>(v));
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
          // OTLP has no unsigned integer: beyond int64 the number goes as its decimal text.
          if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            w.varint_field(any_value::kInt, v);
          } else {
            w.bytes_field(any_value::kString, std::to_string(v));
          }
        } else if constexpr (std::is_same_v<T, double>) {
          w.double_field(any_value::kDouble, v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          w.bytes_field(any_value::kString, v);
        }
      },
      value);
  return w;
}

void add_attribute(ProtobufWriter& parent, std::uint32_t field, std::string_view key,
                   const tracing::FieldValue& value) {
  if (std::holds_alternative<std::monostate>(value)) return;
  ProtobufWriter kv;
  kv.bytes_field(key_value::kKey, key);
  kv.message_field(key_value::kValue, any_value_of(value));
  parent.message_field(field, kv);
}

void add_fields(ProtobufWriter& parent, std::uint32_t field, const tracing::Fields& fields) {
  for (const auto& f : fields) add_attribute(parent, field, f.name, redacted_value(f));
}

ProtobufWriter encode_event(const tracing::EventRecord& e) {
  ProtobufWriter w;
  w.fixed64_field(event::kTime, e.time);
  w.bytes_field(event::kName, redacted_text(e.message));
  add_fields(w, event::kAttributes, e.fields);
  add_attribute(w, event::kAttributes, "level", std::string(tracing::level_name(e.level)));
  add_attribute(w, event::kAttributes, "target", e.target);
  return w;
}

ProtobufWriter encode_span(const tracing::SpanRecord& s) {
  ProtobufWriter w;
  w.bytes_field(span::kTraceId, std::string_view(reinterpret_cast<const char*>(s.context.trace_id.data()),
                                                 s.context.trace_id.size()));
  w.bytes_field(span::kSpanId, span_id_bytes(s.context.span_id));
  if (s.parent != 0) w.bytes_field(span::kParentSpanId, span_id_bytes(s.parent));
  w.bytes_field(span::kName, s.name);
  w.varint_field(span::kKind, kSpanKindInternal);
  w.fixed64_field(span::kStartTime, s.start);
  w.fixed64_field(span::kEndTime, s.end);

  // The bridge attributes come after the span's own fields and share the span's attribute
  // limit with them; whatever does not fit is counted with what the span already dropped.
  std::size_t attributes = 0;
  std::uint64_t dropped_attributes = s.dropped_attributes_count;
  auto attribute = [&](std::string_view key, const tracing::FieldValue& value) {
    if (std::holds_alternative<std::monostate>(value)) return;
    if (attributes >= tracing::kMaxAttributesPerSpan) {
      ++dropped_attributes;
      return;
    }
    add_attribute(w, span::kAttributes, key, value);
    ++attributes;
  };
  for (const auto& f : s.fields) attribute(f.name, redacted_value(f));
  if (!s.origin.file.empty()) {
    attribute(kCodeFilepath, std::string(s.origin.file));
    attribute(kCodeLineno, std::int64_t{s.origin.line});
  }
  if (s.origin.thread_id != 0) attribute(kThreadId, s.origin.thread_id);
  if (!s.origin.thread_name.empty()) attribute(kThreadName, s.origin.thread_name);
  attribute(kBusyNs, s.busy_ns);
  attribute(kIdleNs, s.idle_ns);
  if (dropped_attributes != 0) {
    w.varint_field(span::kDroppedAttributesCount,
                   std::min<std::uint64_t>(dropped_attributes, std::numeric_limits<std::uint32_t>::max()));
  }

  bool error = false;
  for (const auto& e : s.events) {
    w.message_field(span::kEvents, encode_event(e));
    error = error || e.level == tracing::Level::Error;
  }
  if (s.dropped_events_count != 0) w.varint_field(span::kDroppedEventsCount, s.dropped_events_count);
  if (error) {
    ProtobufWriter st;
    st.varint_field(status::kCode, kStatusError);
    w.message_field(span::kStatus, st);
  }
  if (s.context.sampled) w.fixed32_field(span::kFlags, kTraceFlagSampled);
  return w;
}

}  // namespace

std::string encode_export_request(const Resource& res, const InstrumentationScope& sc,
                                  std::span<const tracing::SpanRecord> spans) {
  ProtobufWriter resource_msg;
  add_fields(resource_msg, resource::kAttributes, res.attributes);

  ProtobufWriter scope_msg;
  if (!sc.name.empty()) scope_msg.bytes_field(scope::kName, sc.name);
  if (!sc.version.empty()) scope_msg.bytes_field(scope::kVersion, sc.version);

  ProtobufWriter scope_spans_msg;
  scope_spans_msg.message_field(scope_spans::kScope, scope_msg);
  for (const auto& s : spans) scope_spans_msg.message_field(scope_spans::kSpans, encode_span(s));

  ProtobufWriter resource_spans_msg;
  resource_spans_msg.message_field(resource_spans::kResource, resource_msg);
  resource_spans_msg.message_field(resource_spans::kScopeSpans, scope_spans_msg);

  ProtobufWriter req;
  req.message_field(request::kResourceSpans, resource_spans_msg);
  return std::move(req).take();
}

}  // namespace vorn::telemetry
