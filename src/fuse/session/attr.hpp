// Values that replies carry: attributes, entries, statfs figures.
#pragma once

#include <chrono>
#include <cstdint>

#include "fuse/session/request.hpp"

namespace vorn::fuse_session {

enum class FileKind : uint8_t {
  directory,
  regular_file,
  symlink,
  named_pipe,
  char_device,
  block_device,
  socket,
};

// The kernel's mode is built from `kind` and the permission bits in `perm`.
struct Attr {
  uint64_t ino = 0;
  uint64_t size = 0;
  uint64_t blocks = 0;
  Timespec atime;
  Timespec mtime;
  Timespec ctime;
  FileKind kind = FileKind::regular_file;
  uint32_t perm = 0;
  uint32_t nlink = 1;
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint32_t rdev = 0;
  uint32_t blksize = 4096;
  uint32_t flags = 0;
};

// An entry reply; ino 0 is a negative entry that the kernel may cache for entry_valid.
struct Entry {
  uint64_t ino = 0;
  uint64_t generation = 0;
  Attr attr;
  std::chrono::nanoseconds entry_valid{0};
  std::chrono::nanoseconds attr_valid{0};
};

struct StatfsInfo {
  uint64_t blocks = 0;
  uint64_t bfree = 0;
  uint64_t bavail = 0;
  uint64_t files = 0;
  uint64_t ffree = 0;
  uint32_t bsize = 0;
  uint32_t namelen = 0;
  uint32_t frsize = 0;
};

}  // namespace vorn::fuse_session
