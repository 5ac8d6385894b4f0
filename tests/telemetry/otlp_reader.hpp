// A small protobuf reader for the tests, independent of the encoder: it splits a message into
// its fields and decodes OTLP requests into plain structs for assertions.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tracing/record.hpp"

namespace vorn::telemetry::testing {

struct WireField {
  std::uint32_t number = 0;
  std::uint32_t wire_type = 0;
  std::uint64_t scalar = 0;  // varint, fixed32 and fixed64 values
  std::string bytes;         // length-delimited payload
};

// Nothing when the bytes are not a well-formed message.
std::optional<std::vector<WireField>> read_fields(std::string_view message);

using AttributeMap = std::map<std::string, tracing::FieldValue>;

struct DecodedEvent {
  std::uint64_t time = 0;
  std::string name;
  AttributeMap attributes;
};

struct DecodedSpan {
  std::string trace_id;
  std::string span_id;
  std::string parent_span_id;
  std::string name;
  std::uint64_t kind = 0;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  AttributeMap attributes;
  std::uint64_t attributes_written = 0;  // attribute entries on the wire, duplicates included
  std::uint64_t dropped_attributes_count = 0;
  std::vector<DecodedEvent> events;
  std::uint64_t dropped_events_count = 0;
  std::uint64_t dropped_links_count = 0;
  std::uint64_t status_code = 0;
  std::uint32_t flags = 0;
};

struct DecodedScopeSpans {
  std::string scope_name;
  std::vector<DecodedSpan> spans;
};

struct DecodedResourceSpans {
  AttributeMap resource;
  std::vector<DecodedScopeSpans> scopes;
};

// Fails the current test (and returns what it could read) on malformed input.
std::vector<DecodedResourceSpans> decode_export_request(std::string_view bytes);

// The 8-byte big-endian form of a span id.
std::string span_id_bytes(std::uint64_t id);

}  // namespace vorn::telemetry::testing
