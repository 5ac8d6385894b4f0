/*
 * Encodes and decodes big-endian XDR fields. Every reader access goes through `take`, which checks
 * the bounds and makes a failure stick, so later reads return zeros or empty views. The writer
 * appends to `bytes_`. `trailing_opaque` writes only the length there and keeps the data in
 * `tail_`, which `size()` counts and `finish_reply` frames. `put_u32_at` overwrites bytes already
 * written, such as the record mark.
 */
#include "nfs/server/xdr.hpp"

#include <cstring>

namespace vorn::nfs_server {

const char* XdrReader::take(std::size_t n) {
  // Once failed, the reader stays failed and its position no longer moves.
  if (!ok_ || n > remaining()) {
    ok_ = false;
    return nullptr;
  }
  const char* at = bytes_.data() + pos_;
  pos_ += n;
  return at;
}

std::uint32_t XdrReader::u32() {
  const char* p = take(4);
  // A failed read yields 0.
  if (!p) return 0;
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return (std::uint32_t{u[0]} << 24) | (std::uint32_t{u[1]} << 16) | (std::uint32_t{u[2]} << 8) | u[3];
}

std::uint64_t XdrReader::u64() {
  // Reading the high word in its own statement makes it come off the stream first.
  const std::uint64_t high = u32();
  return (high << 32) | u32();
}

bool XdrReader::boolean() {
  const std::uint32_t value = u32();
  // A value over 1 fails the reader and reads as false.
  if (value > 1) ok_ = false;
  return value == 1;
}

std::span<const char> XdrReader::fixed_opaque(std::size_t length) {
  // The unpadded length is checked first because padding a length near the size limit wraps around
  // to a small number that `take` would accept.
  if (length > remaining()) {
    ok_ = false;
    return {};
  }
  const char* p = take(xdr_padded(length));
  if (!p) return {};
  return {p, length};
}

std::span<const char> XdrReader::var_opaque(std::size_t max_length) {
  const std::uint32_t length = u32();
  if (!ok_) return {};
  // A length over the limit fails the reader before any data is read.
  if (length > max_length) {
    ok_ = false;
    return {};
  }
  return fixed_opaque(length);
}

std::string XdrReader::string(std::size_t max_length) {
  // A failed read gives an empty string.
  auto data = var_opaque(max_length);
  return std::string(data.data(), data.size());
}

void XdrWriter::u32(std::uint32_t value) {
  const char b[4] = {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
                     static_cast<char>(value)};
  bytes_.insert(bytes_.end(), b, b + 4);
}

void XdrWriter::u64(std::uint64_t value) {
  u32(static_cast<std::uint32_t>(value >> 32));
  u32(static_cast<std::uint32_t>(value));
}

void XdrWriter::fixed_opaque(std::span<const char> data) {
  bytes_.insert(bytes_.end(), data.begin(), data.end());
  // Pads with zeros to a multiple of 4: 5 data bytes get 3 zero bytes.
  bytes_.resize(bytes_.size() + (xdr_padded(data.size()) - data.size()), 0);
}

void XdrWriter::var_opaque(std::span<const char> data) {
  u32(static_cast<std::uint32_t>(data.size()));
  fixed_opaque(data);
}

void XdrWriter::trailing_opaque(std::vector<char> data) {
  u32(static_cast<std::uint32_t>(data.size()));
  // Only the length is written to `bytes_`; the data and its padding travel separately.
  tail_ = std::move(data);
}

void XdrWriter::put_u32_at(std::size_t offset, std::uint32_t value) {
  // The four bytes at `offset` must already have been written; the offset is not checked.
  bytes_[offset] = static_cast<char>(value >> 24);
  bytes_[offset + 1] = static_cast<char>(value >> 16);
  bytes_[offset + 2] = static_cast<char>(value >> 8);
  bytes_[offset + 3] = static_cast<char>(value);
}

}  // namespace vorn::nfs_server
