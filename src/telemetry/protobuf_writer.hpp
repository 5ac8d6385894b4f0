// The few protobuf wire forms the OTLP messages need: varint, fixed32/64 and length-delimited
// fields. A nested message is either announced with its length (message_header) and its bytes
// follow, or written between begin_message and end_message, which then puts its length in front
// of it. Bytes go straight into a buffer that grows by doubling: one export request is many
// small fields. The buffer is never zero-filled, and clear() keeps it, so an exporter that
// reuses one writer writes every batch into memory that is already mapped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace vorn::telemetry {

class ProtobufWriter {
 public:
  void varint_field(std::uint32_t field, std::uint64_t value);
  void fixed32_field(std::uint32_t field, std::uint32_t value);
  void fixed64_field(std::uint32_t field, std::uint64_t value);
  void double_field(std::uint32_t field, double value);
  void bytes_field(std::uint32_t field, std::string_view bytes);  // also strings
  void message_field(std::uint32_t field, const ProtobufWriter& message) { bytes_field(field, message.bytes()); }

  // The tag and length of a message whose bytes are written next.
  void message_header(std::uint32_t field, std::size_t length) {
    tag(field, LengthDelimited);
    varint(length);
  }
  void append(const ProtobufWriter& other) { raw(other.bytes()); }

  // Starts a nested message; its fields follow. Returns what end_message needs.
  std::size_t begin_message(std::uint32_t field) {
    tag(field, LengthDelimited);
    return used_;
  }
  void end_message(std::size_t begun);

  std::string_view bytes() const { return {out_.get(), used_}; }
  std::size_t size() const { return used_; }
  void reserve(std::size_t bytes);
  void clear() { used_ = 0; }
  std::string take() && { return std::string(bytes()); }

 private:
  enum WireType : std::uint32_t { Varint = 0, Fixed64 = 1, LengthDelimited = 2, Fixed32 = 5 };
  void tag(std::uint32_t field, WireType type) { varint((std::uint64_t{field} << 3) | type); }
  void varint(std::uint64_t value);
  void little_endian(std::uint64_t value, int bytes);
  void raw(std::string_view bytes);
  // Room for `n` more bytes at the end; used_ is not moved.
  char* room(std::size_t n) {
    if (capacity_ - used_ < n) reserve(used_ + n);
    return out_.get() + used_;
  }

  std::unique_ptr<char[]> out_;  // bytes past used_ are spare room, not initialised
  std::size_t capacity_ = 0;
  std::size_t used_ = 0;
};

}  // namespace vorn::telemetry
