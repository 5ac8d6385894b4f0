// Reply bodies in wire form. The reply objects send what these build; tests read them directly.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "fuse/session/abi.hpp"
#include "fuse/session/attr.hpp"

namespace vorn::fuse_session {

uint32_t mode_of(FileKind kind, uint32_t perm);
// DT_* value of a directory entry.
uint32_t dirent_type_of(FileKind kind);

abi::Attr encode_attr(const Attr& attr);
abi::EntryOut encode_entry(const Entry& entry);
abi::AttrOut encode_attr_out(const Attr& attr, std::chrono::nanoseconds valid);
abi::OpenOut encode_open(uint64_t fh, uint32_t open_flags, int32_t backing_id);
abi::StatfsOut encode_statfs(const StatfsInfo& info);

// Directory entries packed for a READDIR reply of at most `capacity` bytes.
class DirentBuffer {
 public:
  explicit DirentBuffer(size_t capacity) : capacity_(capacity) { bytes_.reserve(capacity); }

  // Adds one entry; false (and nothing added) when it does not fit in what is left.
  // `next_offset` is what the kernel passes back to continue after this entry.
  bool add(uint64_t ino, int64_t next_offset, FileKind kind, std::string_view name);

  std::span<const std::byte> bytes() const { return bytes_; }
  size_t size() const { return bytes_.size(); }
  size_t capacity() const { return capacity_; }
  bool empty() const { return bytes_.empty(); }

 private:
  size_t capacity_;
  std::vector<std::byte> bytes_;
};

// Full message (out header and body) as written to the device; for notifications `error` holds
// the notification code and `unique` is 0.
std::vector<std::byte> encode_message(uint64_t unique, int32_t error, std::span<const std::byte> body);

template <class T>
std::span<const std::byte> bytes_of(const T& value) {
  return std::as_bytes(std::span<const T, 1>(&value, 1));
}

}  // namespace vorn::fuse_session
