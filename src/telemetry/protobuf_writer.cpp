/*
 * Byte-level encoding behind ProtobufWriter: put_varint writes base-128 varints, little_endian
 * writes fixed-width values, and end_message slides a finished nested body right to make room for
 * its length prefix. Every write first asks room() for space, which grows the buffer through
 * reserve.
 */
#include "telemetry/protobuf_writer.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace vorn::telemetry {
namespace {

// Seven bits per byte, low bits first, with the high bit set on every byte but the last: 300
// becomes 0xAC 0x02.
std::size_t put_varint(char* at, std::uint64_t value) {
  std::size_t n = 0;
  while (value >= 0x80) {
    at[n++] = static_cast<char>((value & 0x7f) | 0x80);
    value >>= 7;
  }
  at[n++] = static_cast<char>(value);
  return n;
}

}  // namespace

void ProtobufWriter::reserve(std::size_t bytes) {
  if (bytes <= capacity_) return;
  // Capacity at least doubles, starting from 256: a capacity of 256 that needs 300 becomes 512.
  const std::size_t capacity = std::max({bytes, capacity_ * 2, std::size_t{256}});
  auto grown = std::make_unique_for_overwrite<char[]>(capacity);
  if (used_ != 0) std::memcpy(grown.get(), out_.get(), used_);
  out_ = std::move(grown);
  capacity_ = capacity;
}

// Ten bytes is the longest varint a 64-bit value can need.
void ProtobufWriter::varint(std::uint64_t value) { used_ += put_varint(room(10), value); }

void ProtobufWriter::little_endian(std::uint64_t value, int bytes) {
  char* at = room(8);
  for (int i = 0; i < bytes; ++i) at[i] = static_cast<char>((value >> (8 * i)) & 0xff);
  used_ += static_cast<std::size_t>(bytes);
}

void ProtobufWriter::raw(std::string_view bytes) {
  if (bytes.empty()) return;
  std::memcpy(room(bytes.size()), bytes.data(), bytes.size());
  used_ += bytes.size();
}

void ProtobufWriter::end_message(std::size_t begun) {
  char prefix[10];
  // The body is everything written since begin_message. A 200-byte body takes a 2-byte prefix, so
  // the body moves right by 2.
  const std::size_t n = put_varint(prefix, used_ - begun);
  // room may reallocate the buffer, so start is taken only after this call.
  char* end = room(n);
  char* start = out_.get() + begun;
  std::memmove(start + n, start, static_cast<std::size_t>(end - start));
  std::memcpy(start, prefix, n);
  used_ += n;
}

void ProtobufWriter::varint_field(std::uint32_t field, std::uint64_t value) {
  tag(field, Varint);
  varint(value);
}

void ProtobufWriter::fixed32_field(std::uint32_t field, std::uint32_t value) {
  tag(field, Fixed32);
  little_endian(value, 4);
}

void ProtobufWriter::fixed64_field(std::uint32_t field, std::uint64_t value) {
  tag(field, Fixed64);
  little_endian(value, 8);
}

void ProtobufWriter::double_field(std::uint32_t field, double value) {
  fixed64_field(field, std::bit_cast<std::uint64_t>(value));
}

void ProtobufWriter::bytes_field(std::uint32_t field, std::string_view bytes) {
  tag(field, LengthDelimited);
  varint(bytes.size());
  raw(bytes);
}

}  // namespace vorn::telemetry
