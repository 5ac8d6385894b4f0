/*
 * Decodes protobuf wire bytes for the tests. read_fields splits a message into tagged WireFields,
 * and the decode helpers walk those fields by number into the Decoded structs.
 * decode_export_request descends from each resource-spans entry into resource attributes and scope
 * spans, and it hands each span to decode_span, which also reads events and status. Malformed
 * bytes or unexpected field numbers fail the current test through ADD_FAILURE, while decoding
 * carries on with whatever could be read.
 */
#include "telemetry/otlp_reader.hpp"

#include <gtest/gtest.h>

#include <bit>

namespace vorn::telemetry::testing {
namespace {

// Reads a base-128 varint, low seven bits first, and consumes its bytes from in. Example: bytes
// 0xAC 0x02 give 0x2C | (0x02 << 7) = 300. The result is false when input runs out, or after ten
// bytes that all have the continuation bit set.
bool read_varint(std::string_view& in, std::uint64_t& out) {
  out = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (in.empty()) return false;
    auto b = static_cast<unsigned char>(in.front());
    in.remove_prefix(1);
    out |= std::uint64_t{b & 0x7fu} << shift;
    if ((b & 0x80) == 0) return true;
  }
  return false;
}

// Reads n bytes least significant first. The caller must make sure in holds at least n bytes, and
// read_fields checks this before each call.
std::uint64_t read_le(std::string_view in, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v |= std::uint64_t{static_cast<unsigned char>(in[i])} << (8 * i);
  return v;
}

// Malformed input yields an empty list, so callers loop over nothing instead of stopping the test.
std::vector<WireField> fields_or_fail(std::string_view bytes) {
  auto fields = read_fields(bytes);
  if (!fields) {
    ADD_FAILURE() << "malformed protobuf message of " << bytes.size() << " bytes";
    return {};
  }
  return *fields;
}

// The cases follow the AnyValue field numbers: 1 is text, 2 is bool, 3 is int and 4 is double. The
// value of the first known field is returned; input with no fields gives monostate, and unknown
// fields are reported while the loop moves on.
tracing::FieldValue decode_any_value(std::string_view bytes) {
  for (const auto& f : fields_or_fail(bytes)) {
    switch (f.number) {
      case 1: return f.bytes;
      case 2: return f.scalar != 0;
      case 3: return static_cast<std::int64_t>(f.scalar);
      // The double travels as fixed64, so its raw bits are reinterpreted rather than converted.
      case 4: return std::bit_cast<double>(f.scalar);
      default: ADD_FAILURE() << "unexpected AnyValue field " << f.number;
    }
  }
  return std::monostate{};
}

// A missing key field leaves key empty. A repeated key fails the test, but the later value still
// overwrites the earlier one.
void decode_key_value(std::string_view bytes, AttributeMap& into) {
  std::string key;
  tracing::FieldValue value;
  for (const auto& f : fields_or_fail(bytes)) {
    if (f.number == 1) key = f.bytes;
    if (f.number == 2) value = decode_any_value(f.bytes);
  }
  EXPECT_FALSE(into.contains(key)) << "attribute " << key << " written twice";
  into[key] = value;
}

// Any span field number not listed in the switch, such as 3 or 13, reaches the default and fails
// the test.
DecodedSpan decode_span(std::string_view bytes) {
  DecodedSpan s;
  for (const auto& f : fields_or_fail(bytes)) {
    switch (f.number) {
      case 1: s.trace_id = f.bytes; break;
      case 2: s.span_id = f.bytes; break;
      case 4: s.parent_span_id = f.bytes; break;
      case 5: s.name = f.bytes; break;
      case 6: s.kind = f.scalar; break;
      case 7: s.start = f.scalar; break;
      case 8: s.end = f.scalar; break;
      case 9:
        decode_key_value(f.bytes, s.attributes);
        // This counts every entry on the wire, while the map keeps one value per key, so tests can
        // detect duplicates by comparing the two.
        ++s.attributes_written;
        break;
      case 10: s.dropped_attributes_count = f.scalar; break;
      case 12: s.dropped_events_count = f.scalar; break;
      case 14: s.dropped_links_count = f.scalar; break;
      case 11: {
        DecodedEvent e;
        for (const auto& ef : fields_or_fail(f.bytes)) {
          if (ef.number == 1) e.time = ef.scalar;
          if (ef.number == 2) e.name = ef.bytes;
          if (ef.number == 3) decode_key_value(ef.bytes, e.attributes);
        }
        s.events.push_back(std::move(e));
        break;
      }
      // Only the code (field 3 of the status message) is kept; other status fields are ignored
      // without failing.
      case 15:
        for (const auto& sf : fields_or_fail(f.bytes)) {
          if (sf.number == 3) s.status_code = sf.scalar;
        }
        break;
      case 16: s.flags = static_cast<std::uint32_t>(f.scalar); break;
      default: ADD_FAILURE() << "unexpected Span field " << f.number;
    }
  }
  return s;
}

}  // namespace

// Each tag is a varint holding number << 3 | wire type; for example, tag 0x0A is field 1 with wire
// type 2. Field number zero and the wire types not handled below make the whole message malformed.
// Any truncation returns nullopt and discards the fields already read.
std::optional<std::vector<WireField>> read_fields(std::string_view in) {
  std::vector<WireField> out;
  while (!in.empty()) {
    std::uint64_t tag;
    if (!read_varint(in, tag)) return std::nullopt;
    WireField f;
    f.number = static_cast<std::uint32_t>(tag >> 3);
    f.wire_type = static_cast<std::uint32_t>(tag & 7);
    if (f.number == 0) return std::nullopt;
    switch (f.wire_type) {
      case 0:
        if (!read_varint(in, f.scalar)) return std::nullopt;
        break;
      case 1:
        if (in.size() < 8) return std::nullopt;
        f.scalar = read_le(in, 8);
        in.remove_prefix(8);
        break;
      case 2: {
        std::uint64_t len;
        // The length is checked against the remaining bytes before substr, so a declared length
        // that overruns the buffer is rejected.
        if (!read_varint(in, len) || len > in.size()) return std::nullopt;
        f.bytes = std::string(in.substr(0, len));
        in.remove_prefix(len);
        break;
      }
      case 5:
        if (in.size() < 4) return std::nullopt;
        f.scalar = read_le(in, 4);
        in.remove_prefix(4);
        break;
      default:
        return std::nullopt;
    }
    out.push_back(std::move(f));
  }
  return out;
}

// Every top-level field is expected to be number 1. A field with another number fails the test but
// is still decoded as resource spans. Inside a resource only the attributes (field 1) are read,
// and inside a scope only its name.
std::vector<DecodedResourceSpans> decode_export_request(std::string_view bytes) {
  std::vector<DecodedResourceSpans> out;
  for (const auto& rs : fields_or_fail(bytes)) {
    EXPECT_EQ(rs.number, 1u);
    DecodedResourceSpans r;
    for (const auto& f : fields_or_fail(rs.bytes)) {
      if (f.number == 1) {
        for (const auto& a : fields_or_fail(f.bytes)) {
          if (a.number == 1) decode_key_value(a.bytes, r.resource);
        }
      } else if (f.number == 2) {
        DecodedScopeSpans ss;
        for (const auto& sf : fields_or_fail(f.bytes)) {
          if (sf.number == 1) {
            for (const auto& scope_field : fields_or_fail(sf.bytes)) {
              if (scope_field.number == 1) ss.scope_name = scope_field.bytes;
            }
          } else if (sf.number == 2) {
            ss.spans.push_back(decode_span(sf.bytes));
          }
        }
        r.scopes.push_back(std::move(ss));
      }
    }
    out.push_back(std::move(r));
  }
  return out;
}

// Writes the most significant byte first. Example: 0x0102030405060708 becomes the bytes 01 02 03
// 04 05 06 07 08.
std::string span_id_bytes(std::uint64_t id) {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((id >> (8 * (7 - i))) & 0xff);
  return out;
}

}  // namespace vorn::telemetry::testing
