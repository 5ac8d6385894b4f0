/*
 * Checks encode_export_request byte for byte against a protobuf golden written by hand, and
 * optionally against protoc's raw decoder. Through the test decoder it also checks how field
 * values map, the parent, status and flags, the dropped counts at the attribute limit, and
 * redaction. encode_one turns a SpanRecord into a ClosedSpan with SpanData::copy_of, the form the
 * tracing core hands over, and encodes a request holding just that span.
 */
#include "telemetry/otlp_encoding.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include "telemetry/otlp_reader.hpp"
#include "telemetry/redaction.hpp"
#include "tracing/span_limits.hpp"

namespace vorn::telemetry {
namespace {

using testing::decode_export_request;

// One span, recorded as the tracing core hands it over.
std::string encode_one(const Resource& resource, const InstrumentationScope& scope, const tracing::SpanRecord& span) {
  const tracing::ClosedSpan closed = tracing::SpanData::copy_of(span);
  return encode_export_request(resource, scope, {&closed, 1});
}

// "0a 03" -> the two bytes 0x0a 0x03.
std::string hex(std::string_view text) {
  // Each space-separated token is parsed in base 16 into one byte; a token that is not hex makes
  // stoi throw.
  std::string out;
  std::istringstream in{std::string(text)};
  std::string byte;
  while (in >> byte) out.push_back(static_cast<char>(std::stoi(byte, nullptr, 16)));
  return out;
}

tracing::SpanRecord golden_span() {
  tracing::SpanRecord s;
  s.name = "fs:read";
  s.target = "vorn_fuse";
  // The trace id bytes are 1 to 16, which the golden shows as 01 through 10.
  for (int i = 0; i < 16; ++i) s.context.trace_id[i] = static_cast<std::uint8_t>(i + 1);
  s.context.span_id = 2;
  s.parent = 1;
  s.start = 1;
  s.end = 2;
  s.fields = {{"ino", std::int64_t{7}}, {"path", std::string("/a")}, {"error", std::monostate{}}};
  // The empty thread name means no thread.name attribute, so the golden has only five bridge
  // attributes.
  s.origin = {"f.cpp", 3, 9, ""};
  s.busy_ns = 5;
  s.idle_ns = 6;
  tracing::EventRecord e;
  e.level = tracing::Level::Warn;
  e.target = "t";
  e.message = "hi";
  e.fields = {{"n", std::uint64_t{1}}};
  e.time = 4;
  e.parent = 2;
  s.events.push_back(e);
  return s;
}

// Written by hand from the OTLP field numbers: tag byte = field number << 3 | wire type.
std::string golden_bytes() {
  // Span attributes (Span field 9, tag 4a), each a KeyValue{key = 1, value = 2 AnyValue}.
  std::string attrs = hex("4a 09 0a 03") + "ino" + hex("12 02 18 07") +                     // int_value 7
                      hex("4a 0c 0a 04") + "path" + hex("12 04 0a 02") + "/a" +             // string_value
                      hex("4a 18 0a 0d") + "code.filepath" + hex("12 07 0a 05") + "f.cpp" +  //
                      hex("4a 11 0a 0b") + "code.lineno" + hex("12 02 18 03") +             //
                      hex("4a 0f 0a 09") + "thread.id" + hex("12 02 18 09") +               //
                      hex("4a 0d 0a 07") + "busy_ns" + hex("12 02 18 05") +                 //
                      hex("4a 0d 0a 07") + "idle_ns" + hex("12 02 18 06");
  // Span.Event (Span field 11, tag 5a): time fixed64 (09), name (12), attributes (1a).
  std::string event = hex("5a 36") + hex("09 04 00 00 00 00 00 00 00") + hex("12 02") + "hi" +
                      hex("1a 07 0a 01") + "n" + hex("12 02 18 01") +
                      hex("1a 0f 0a 05") + "level" + hex("12 06 0a 04") + "WARN" +
                      hex("1a 0d 0a 06") + "target" + hex("12 03 0a 01") + "t";
  // Length check: trace id 18 + span id 10 + parent 10 + name 9 + kind 2 + start 9 + end 9 = 67,
  // attrs 117 = 184, event 56 = 240, flags 6 = 246, written as the varint f6 01. The flags tag for
  // field 16 as fixed32 is 16<<3|5 = 133, written as the varint 85 01.
  std::string span = hex("12 f6 01") +                                                  // ScopeSpans.spans
                     hex("0a 10 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10") +     // trace_id
                     hex("12 08 00 00 00 00 00 00 00 02") +                             // span_id
                     hex("22 08 00 00 00 00 00 00 00 01") +                             // parent_span_id
                     hex("2a 07") + "fs:read" +                                          // name
                     hex("30 01") +                                                      // kind internal
                     hex("39 01 00 00 00 00 00 00 00") +                                 // start fixed64
                     hex("41 02 00 00 00 00 00 00 00") +                                 // end fixed64
                     attrs + event +                                                     //
                     hex("85 01 01 00 00 00");                                           // flags fixed32: sampled
  // 254 = 5 bytes of scope (name "s") + 3 bytes of span tag and length + 246 bytes of span,
  // written as fe 01.
  std::string scope_spans = hex("12 fe 01") + hex("0a 03 0a 01") + "s" + span;
  // The resource holds one attribute: 2 + 12 + 4 + 3 = 21 bytes inside, 23 with its own tag and
  // length.
  std::string resource = hex("0a 17 0a 15 0a 0c") + "service.name" + hex("12 05 0a 03") + "svc";
  // 282 = 25 bytes of resource + 257 bytes of scope_spans, written as 9a 02; adding this 3-byte
  // header gives 285.
  return hex("0a 9a 02") + resource + scope_spans;
}

Resource golden_resource() { return Resource{{{"service.name", std::string("svc")}}}; }

TEST(OtlpEncoding, MatchesHandWrittenBytes) {
  tracing::SpanRecord span = golden_span();
  std::string bytes = encode_one(golden_resource(), InstrumentationScope{"s", ""}, span);
  std::string expected = golden_bytes();
  // Checking the size first means a slip in the hand-written lengths is reported as a bad golden,
  // not as an encoder mismatch.
  ASSERT_EQ(expected.size(), 285u) << "the hand-written golden itself is inconsistent";
  EXPECT_EQ(bytes, expected);
}

// The golden is plain protobuf as an independent decoder sees it, not only as our writer sees it.
TEST(OtlpEncoding, GoldenBytesDecodeWithProtoc) {
#ifndef VORN_PROTOC
  GTEST_SKIP() << "protoc not found at configure time";
#else
  std::string path = ::testing::TempDir() + "/otlp_golden.bin";
  std::ofstream(path, std::ios::binary) << golden_bytes();
  // --decode_raw prints protobuf field numbers and values without needing a schema.
  std::string command = std::string(VORN_PROTOC) + " --decode_raw < " + path;
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string text;
  char buf[4096];
  while (auto n = fread(buf, 1, sizeof buf, pipe)) text.append(buf, n);
  // A non-zero exit means protoc could not parse the bytes, and its output is shown.
  ASSERT_EQ(pclose(pipe), 0) << text;
  // These are the service name, the span name, kind 1, the start time as fixed64, a bridge
  // attribute key, the sampled flag as fixed32, and the int_value 7.
  for (const char* line : {"1: \"service.name\"", "5: \"fs:read\"", "6: 1", "7: 0x0000000000000001",
                           "1: \"code.lineno\"", "16: 0x00000001", "3: 7"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << " missing from:\n" << text;
  }
#endif
}

TEST(OtlpEncoding, FieldValuesMapToAnyValueKinds) {
  struct Case {
    const char* name;
    tracing::FieldValue value;
    tracing::FieldValue exported;
  };
  constexpr auto kU64Max = std::numeric_limits<std::uint64_t>::max();
  constexpr auto kI64Max = std::numeric_limits<std::int64_t>::max();
  // An unsigned value that fits in int64 is sent as an int; one above int64's maximum is sent as
  // its decimal string. An empty string is kept, unlike a monostate field.
  const Case cases[] = {
      {"bool_false", false, false},
      {"negative", std::int64_t{-3}, std::int64_t{-3}},
      {"zero_int", std::int64_t{0}, std::int64_t{0}},
      {"u64_fits", std::uint64_t{kI64Max}, std::int64_t{kI64Max}},
      {"u64_too_big", kU64Max, std::string("18446744073709551615")},
      {"double", 1.5, 1.5},
      {"empty_string", std::string(), std::string()},
  };
  tracing::SpanRecord span;
  span.context.span_id = 1;
  for (const auto& c : cases) span.fields.push_back({c.name, c.value});
  auto decoded = decode_export_request(encode_one({}, {"vorn-fuse", ""}, span));
  ASSERT_EQ(decoded.size(), 1u);
  const auto& attrs = decoded[0].scopes.at(0).spans.at(0).attributes;
  for (const auto& c : cases) {
    ASSERT_TRUE(attrs.contains(c.name)) << c.name;
    EXPECT_EQ(attrs.at(c.name), c.exported) << c.name;
  }
}

TEST(OtlpEncoding, RootSpanHasNoParentAndErrorEventSetsStatus) {
  tracing::SpanRecord root;
  // An 8-byte id exported as big-endian bytes is compared with span_id_bytes.
  root.context.span_id = 0x1122334455667788;
  root.context.sampled = false;
  tracing::EventRecord failure;
  failure.level = tracing::Level::Error;
  failure.message = "download failed";
  root.events.push_back(failure);
  auto decoded = decode_export_request(encode_one({}, {"vorn-fuse", ""}, root));
  const auto& span = decoded.at(0).scopes.at(0).spans.at(0);
  EXPECT_EQ(span.span_id, testing::span_id_bytes(0x1122334455667788));
  EXPECT_TRUE(span.parent_span_id.empty());
  // An error-level event sets status code 2, the OTLP error status. sampled=false gives flags 0,
  // where golden_span, which leaves sampled alone, gives 1.
  EXPECT_EQ(span.status_code, 2u);
  EXPECT_EQ(span.flags, 0u);
}

// A span at its limits: its own fields fill the attribute limit, so the bridge attributes are
// counted as dropped together with what the span dropped itself.
TEST(OtlpEncoding, DroppedCountsCarryWhatTheLimitsLeftOut) {
  struct Case {
    const char* name;
    std::size_t fields;
    std::uint32_t dropped_by_span;
    std::uint32_t dropped_events;
    std::uint64_t expected_written;
    std::uint64_t expected_dropped;
  };
  // The first case writes 3 fields plus 6 bridge attributes = 9. In the second, limit-2 fields
  // leave room for only 2 of the 6 bridge attributes, so 4 are dropped. In the third, the fields
  // fill the limit, so all 6 bridge attributes are dropped and added to the span's own 3.
  const Case cases[] = {
      {"within the limits", 3, 0, 0, 3 + 6, 0},
      {"bridge attributes cut at the limit", tracing::kMaxAttributesPerSpan - 2, 0, 0,
       tracing::kMaxAttributesPerSpan, 4},
      {"fields at the limit", tracing::kMaxAttributesPerSpan, 3, 7, tracing::kMaxAttributesPerSpan, 3 + 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tracing::SpanRecord s = golden_span();
    s.fields.clear();
    for (std::size_t i = 0; i < c.fields; ++i) s.fields.push_back({"f" + std::to_string(i), std::uint64_t{i}});
    // A non-empty thread name adds thread.name, which makes six bridge attributes here.
    s.origin = {"f.cpp", 3, 9, "vorn-runtime"};
    s.dropped_attributes_count = c.dropped_by_span;
    s.dropped_events_count = c.dropped_events;
    const auto decoded = decode_export_request(encode_one({}, {"s", ""}, s));
    ASSERT_EQ(decoded.size(), 1u);
    const auto& span = decoded[0].scopes.at(0).spans.at(0);
    EXPECT_EQ(span.attributes_written, c.expected_written);
    EXPECT_EQ(span.dropped_attributes_count, c.expected_dropped);
    // The span's dropped event count passes through unchanged, and the one event is still written.
    EXPECT_EQ(span.dropped_events_count, c.dropped_events);
    EXPECT_EQ(span.dropped_links_count, 0u);
    EXPECT_EQ(span.events.size(), 1u);
    EXPECT_TRUE(span.attributes.contains("f0"));
  }
}

// The authorization value is replaced because of its key. The token value and the credential
// inside the event message are removed too, and the whole message is replaced by kRedacted, so
// neither secret appears anywhere in the encoded bytes.
TEST(OtlpEncoding, SecretsNeverReachTheWire) {
  const std::string auth = "Zarnik-SDK-Token s3cr3t";
  tracing::SpanRecord span;
  span.context.span_id = 1;
  span.fields = {{"authorization", std::string("whatever")}, {"header", auth}};
  tracing::EventRecord e;
  e.message = "sending " + auth;
  e.fields = {{"token", std::string("s3cr3t")}};
  span.events.push_back(e);
  std::string bytes = encode_one({}, {"vorn-fuse", ""}, span);
  EXPECT_EQ(bytes.find("s3cr3t"), std::string::npos);
  EXPECT_EQ(bytes.find("whatever"), std::string::npos);
  auto decoded = decode_export_request(bytes);
  const auto& out = decoded.at(0).scopes.at(0).spans.at(0);
  EXPECT_EQ(out.attributes.at("authorization"), tracing::FieldValue(std::string(kRedacted)));
  EXPECT_EQ(out.events.at(0).name, kRedacted);
}

}  // namespace
}  // namespace vorn::telemetry
