/*
 * Builds and parses NFS file handles made of four magic bytes, then the server instance id and the
 * file id, both big-endian. A handle that carries another instance's id reads as stale. A handle
 * of the wrong size or magic, or with file id 0, reads as bad.
 */
#include "nfs/server/file_handle.hpp"

#include <algorithm>
#include <chrono>
#include <random>

namespace vorn::nfs_server {

namespace {

constexpr char kMagic[4] = {'V', 'N', 'F', 'H'};

void put_u64(char* at, std::uint64_t value) {
  for (int i = 7; i >= 0; --i) {
    at[i] = static_cast<char>(value & 0xff);
    value >>= 8;
  }
}

std::uint64_t get_u64(const char* at) {
  std::uint64_t value = 0;
  // Reads the most significant byte first, the same order that put_u64 writes.
  for (int i = 0; i < 8; ++i) value = (value << 8) | static_cast<unsigned char>(at[i]);
  return value;
}

}  // namespace

std::uint64_t new_instance_id() {
  std::random_device device;
  std::uint64_t id = (std::uint64_t{device()} << 32) ^ device() ^
                     static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  return id == 0 ? 1 : id;
}

FileHandle make_file_handle(std::uint64_t instance, FileId id) {
  FileHandle handle{};
  std::copy(std::begin(kMagic), std::end(kMagic), handle.begin());
  put_u64(handle.data() + 4, instance);
  put_u64(handle.data() + 12, id);
  return handle;
}

NfsResult<FileId> file_id_of(std::span<const char> handle, std::uint64_t instance) {
  if (handle.size() != kFileHandleBytes || !std::equal(std::begin(kMagic), std::end(kMagic), handle.begin())) {
    return unexpected(NfsStatus::badhandle);
  }
  const FileId id = get_u64(handle.data() + 12);
  // File id 0 is refused as bad before the instance is compared, so it never reads as stale.
  if (id == 0) return unexpected(NfsStatus::badhandle);
  if (get_u64(handle.data() + 4) != instance) return unexpected(NfsStatus::stale);
  return id;
}

}  // namespace vorn::nfs_server
