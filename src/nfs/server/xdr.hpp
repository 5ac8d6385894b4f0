// XDR (RFC 4506) in the subset that ONC RPC, MOUNT v3 and NFS v3 use: 32- and 64-bit integers,
// booleans, fixed and variable opaque data, strings, all big-endian and padded to 4 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn::nfs_server {

// Bytes that `n` bytes of opaque data take on the wire.
constexpr std::size_t xdr_padded(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

// Reads one XDR stream. A read that runs past the end, a length over its limit or a boolean
// that is neither 0 nor 1 fails the reader; from then on every read gives zeros or empties and
// `ok()` stays false, so a decoder reads all its fields and checks once at the end.
class XdrReader {
 public:
  explicit XdrReader(std::span<const char> bytes) : bytes_(bytes) {}

  std::uint32_t u32();
  std::uint64_t u64();
  bool boolean();
  // Opaque data of a length known in advance (with its padding).
  std::span<const char> fixed_opaque(std::size_t length);
  // Opaque data preceded by its length, which must not exceed `max_length`.
  std::span<const char> var_opaque(std::size_t max_length);
  std::string string(std::size_t max_length);

  bool ok() const { return ok_; }
  std::size_t remaining() const { return bytes_.size() - pos_; }
  // What is left after the fields read so far.
  std::span<const char> rest() const { return bytes_.subspan(pos_); }
  void fail() { ok_ = false; }

 private:
  const char* take(std::size_t n);

  std::span<const char> bytes_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

// Appends XDR fields to a byte buffer.
class XdrWriter {
 public:
  XdrWriter() = default;
  // Continues a buffer that already holds bytes (a record mark's room, say).
  explicit XdrWriter(std::vector<char> start) : bytes_(std::move(start)) {}

  void u32(std::uint32_t value);
  void u64(std::uint64_t value);
  void boolean(bool value) { u32(value ? 1 : 0); }
  void fixed_opaque(std::span<const char> data);
  void var_opaque(std::span<const char> data);
  void string(std::string_view text) { var_opaque(std::span<const char>(text.data(), text.size())); }

  // Overwrites four bytes written earlier (a record mark, a count known only later).
  void put_u32_at(std::size_t offset, std::uint32_t value);

  // Variable opaque data as the stream's last field, kept in its own buffer rather than copied
  // (a READ's data). Nothing may be written after it; its padding is the sender's to add.
  void trailing_opaque(std::vector<char> data);

  // Everything written, the trailing data and its padding included.
  std::size_t size() const { return bytes_.size() + xdr_padded(tail_.size()); }
  std::vector<char>& bytes() { return bytes_; }
  std::vector<char> take() { return std::move(bytes_); }
  std::vector<char> take_tail() { return std::move(tail_); }

 private:
  std::vector<char> bytes_;
  std::vector<char> tail_;
};

}  // namespace vorn::nfs_server
