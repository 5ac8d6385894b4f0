#include "telemetry/protobuf_writer.hpp"

#include <bit>

namespace vorn::telemetry {

void ProtobufWriter::varint(std::uint64_t value) {
  while (value >= 0x80) {
    out_.push_back(static_cast<char>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  out_.push_back(static_cast<char>(value));
}

void ProtobufWriter::little_endian(std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out_.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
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
  out_.append(bytes);
}

}  // namespace vorn::telemetry
