/*
 * Encodes spans as the bytes of an OTLP trace export request directly into a ProtobufWriter.
 * encode_export_request opens the request, resource and scope-spans messages, writes the resource
 * attributes and the scope, then calls write_span for each span, which writes its events through
 * write_event. Attributes go through add_attribute, which knows their sizes in advance from
 * varint_size, length_delimited_size and any_value_size. Spans, events and the outer messages get
 * their lengths from end_message.
 */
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

// Most significant byte first, so 0x0102030405060708 becomes bytes 01 through 08. The returned
// view points into out and is valid only as long as out is.
std::string_view span_id_bytes(tracing::SpanId id, char (&out)[8]) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((id >> (8 * (7 - i))) & 0xff);
  return {out, 8};
}

// Writes the one AnyValue field for the alternative held. Any other alternative writes nothing,
// which matches the 0 that any_value_size returns for it.
void write_any_value(ProtobufWriter& w, const tracing::ValueView& value) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool>) {
          w.varint_field(any_value::kBool, v ? 1 : 0);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          // A negative value goes as its two's-complement bits, which always take ten varint
          // bytes.
          w.varint_field(any_value::kInt, static_cast<std::uint64_t>(v));
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
          w.varint_field(any_value::kInt, v);  // add_attribute turned a larger one into text
        } else if constexpr (std::is_same_v<T, double>) {
          w.double_field(any_value::kDouble, v);
        } else if constexpr (std::is_same_v<T, std::string_view>) {
          w.bytes_field(any_value::kString, v);
        }
      },
      value);
}

// Byte count of a base-128 varint at seven bits per byte: 127 takes 1, 300 takes 2, and any value
// from 2^63 up takes 10.
std::size_t varint_size(std::uint64_t value) {
  std::size_t n = 1;
  for (; value >= 0x80; value >>= 7) ++n;
  return n;
}

// Field numbers here are below 16, so every tag is one byte.
std::size_t length_delimited_size(std::size_t length) { return 1 + varint_size(length) + length; }

// Size of the AnyValue body including its one-byte tag: a bool is 2 and a double is 9. It must
// match write_any_value byte for byte, because add_attribute announces this length before writing.
std::size_t any_value_size(const tracing::ValueView& value) {
  return std::visit(
      [](const auto& v) -> std::size_t {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool>) {
          return 2;
        } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t>) {
          return 1 + varint_size(static_cast<std::uint64_t>(v));
        } else if constexpr (std::is_same_v<T, double>) {
          return 9;
        } else if constexpr (std::is_same_v<T, std::string_view>) {
          return length_delimited_size(v.size());
        } else {
          return 0;
        }
      },
      value);
}

// A KeyValue written with its lengths known beforehand: attributes are most of a span's bytes.
void add_attribute(ProtobufWriter& w, std::uint32_t field, std::string_view key, const tracing::ValueView& value) {
  // An attribute without a value is skipped entirely, key included.
  if (!tracing::has_value(value)) return;
  std::string number;  // OTLP has no unsigned integer: beyond int64 the number goes as its decimal text
  const tracing::ValueView* written = &value;
  tracing::ValueView as_text;
  // For example, 2^63 goes as the string "9223372036854775808", while 2^63 - 1 stays an integer.
  if (const auto* u = std::get_if<std::uint64_t>(&value);
      u && *u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    number = std::to_string(*u);
    as_text = std::string_view(number);
    written = &as_text;
  }
  // Worked sizes: key "level" with value "info" gives 1 + 1 + 5 = 7 for the key and any = 6, so
  // the KeyValue length is 7 + (1 + 1 + 6) = 15.
  const std::size_t any = any_value_size(*written);
  w.message_header(field, length_delimited_size(key.size()) + length_delimited_size(any));
  w.bytes_field(key_value::kKey, key);
  w.message_header(key_value::kValue, any);
  write_any_value(w, *written);
}

void add_fields(ProtobufWriter& w, std::uint32_t field, std::span<const tracing::FieldView> fields) {
  // Each field is redacted first; fields without a value are then dropped inside add_attribute.
  for (const auto& f : fields) add_attribute(w, field, f.name, redacted_value(f));
}

// Unlike span attributes, event attributes, including the appended "level" and "target", have no
// limit on their number.
void write_event(ProtobufWriter& w, const tracing::EventView& e) {
  const auto begun = w.begin_message(span::kEvents);
  w.fixed64_field(event::kTime, e.time);
  w.bytes_field(event::kName, redacted_text(e.message));
  add_fields(w, event::kAttributes, e.fields);
  add_attribute(w, event::kAttributes, "level", tracing::level_name(e.level));
  add_attribute(w, event::kAttributes, "target", e.target);
  w.end_message(begun);
}

void write_span(ProtobufWriter& w, const tracing::SpanData& s) {
  // Fields are written in ascending field-number order.
  const auto begun = w.begin_message(scope_spans::kSpans);
  // One buffer serves both ids, because bytes_field copies the bytes before the parent id
  // overwrites them.
  char id[8];
  w.bytes_field(span::kTraceId, std::string_view(reinterpret_cast<const char*>(s.context.trace_id.data()),
                                                 s.context.trace_id.size()));
  w.bytes_field(span::kSpanId, span_id_bytes(s.context.span_id, id));
  if (s.parent != 0) w.bytes_field(span::kParentSpanId, span_id_bytes(s.parent, id));
  w.bytes_field(span::kName, s.name);
  w.varint_field(span::kKind, kSpanKindInternal);
  w.fixed64_field(span::kStartTime, s.start);
  w.fixed64_field(span::kEndTime, s.end);

  // The bridge attributes come after the span's own fields and share the span's attribute
  // limit with them; whatever does not fit is counted with what the span already dropped.
  std::size_t attributes = 0;
  std::uint64_t dropped_attributes = s.dropped_attributes_count;
  // An attribute without a value returns before the limit check, so it neither takes a slot nor
  // counts as dropped. Once kMaxAttributesPerSpan attributes are written, each further attribute
  // with a value adds one to dropped_attributes instead.
  auto attribute = [&](std::string_view key, const tracing::ValueView& value) {
    if (!tracing::has_value(value)) return;
    if (attributes >= tracing::kMaxAttributesPerSpan) {
      ++dropped_attributes;
      return;
    }
    add_attribute(w, span::kAttributes, key, value);
    ++attributes;
  };
  // The span's own fields go first, so when the limit is reached it is the bridge attributes that
  // get dropped.
  for (const auto& f : s.fields()) attribute(f.name, redacted_value(f));
  if (!s.origin.file.empty()) {
    attribute(kCodeFilepath, s.origin.file);
    attribute(kCodeLineno, std::int64_t{s.origin.line});
  }
  if (s.origin.thread_id != 0) attribute(kThreadId, s.origin.thread_id);
  if (!s.origin.thread_name.empty()) attribute(kThreadName, s.origin.thread_name);
  attribute(kBusyNs, s.busy_ns);
  attribute(kIdleNs, s.idle_ns);
  // The count is left out when zero and otherwise clamped to the 32-bit maximum.
  if (dropped_attributes != 0) {
    w.varint_field(span::kDroppedAttributesCount,
                   std::min<std::uint64_t>(dropped_attributes, std::numeric_limits<std::uint32_t>::max()));
  }

  // The status is set to error when any recorded event has level Error; otherwise no status
  // message is written at all.
  bool error = false;
  for (const auto& e : s.events()) {
    write_event(w, e);
    error = error || e.level == tracing::Level::Error;
  }
  if (s.dropped_events_count != 0) w.varint_field(span::kDroppedEventsCount, s.dropped_events_count);
  if (error) {
    const auto st = w.begin_message(span::kStatus);
    w.varint_field(status::kCode, kStatusError);
    w.end_message(st);
  }
  if (s.context.sampled) w.fixed32_field(span::kFlags, kTraceFlagSampled);
  w.end_message(begun);
}

}  // namespace

void encode_export_request(ProtobufWriter& out, const Resource& res, const InstrumentationScope& sc,
                           std::span<const tracing::ClosedSpan> spans) {
  out.clear();
  // This is a size guess of 512 bytes per span; the writer still grows past it when needed.
  out.reserve(spans.size() * 512);
  const auto resource_spans_msg = out.begin_message(request::kResourceSpans);
  const auto resource_msg = out.begin_message(resource_spans::kResource);
  for (const auto& a : res.attributes) {
    // Resource attributes get the same redaction as span fields, with no limit on their number.
    add_attribute(out, resource::kAttributes, a.name, redacted_value(tracing::FieldView{a.name, tracing::view_of(a.value)}));
  }
  out.end_message(resource_msg);
  const auto scope_spans_msg = out.begin_message(resource_spans::kScopeSpans);
  const auto scope_msg = out.begin_message(scope_spans::kScope);
  if (!sc.name.empty()) out.bytes_field(scope::kName, sc.name);
  if (!sc.version.empty()) out.bytes_field(scope::kVersion, sc.version);
  out.end_message(scope_msg);
  for (const auto& s : spans) write_span(out, *s);
  // The two messages that hold the spans get their lengths last: each end moves the batch once.
  out.end_message(scope_spans_msg);
  out.end_message(resource_spans_msg);
}

// Encodes into a fresh writer and copies the bytes into a string, so every call allocates anew.
std::string encode_export_request(const Resource& res, const InstrumentationScope& sc,
                                  std::span<const tracing::ClosedSpan> spans) {
  ProtobufWriter out;
  encode_export_request(out, res, sc, spans);
  return std::string(out.bytes());
}

}  // namespace vorn::telemetry
