// The few protobuf wire forms the OTLP messages need: varint, fixed32/64 and length-delimited
// fields. Nested messages are written into their own writer and appended with their length.
#pragma once

#include <cstdint>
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

  const std::string& bytes() const { return out_; }
  std::string take() && { return std::move(out_); }

 private:
  enum WireType : std::uint32_t { Varint = 0, Fixed64 = 1, LengthDelimited = 2, Fixed32 = 5 };
  void tag(std::uint32_t field, WireType type) { varint((std::uint64_t{field} << 3) | type); }
  void varint(std::uint64_t value);
  void little_endian(std::uint64_t value, int bytes);

  std::string out_;
};

}  // namespace vorn::telemetry
