// Node attributes: what the front ends report for a node, and how they are derived from the
// metadata service's node records and from a session's local backing file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

#include "base/expected.hpp"
#include "base/to_errno.hpp"

struct statx;

namespace vorn::rest {
struct ApiVornNode;
}

namespace vorn::fs {

using Ino = std::uint64_t;

// The root directory's inode; every other path gets a number when it is first met.
inline constexpr Ino kRootIno = 1;

// Seconds and nanoseconds (0..999,999,999) since 1970-01-01T00:00:00Z; may lie before it.
struct Timestamp {
  std::int64_t sec = 0;
  std::uint32_t nsec = 0;
  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

// The kernel's file types. Nodes of this filesystem are only ever directories or regular files;
// the others exist so that front ends can map the type exhaustively.
enum class FileKind : std::uint8_t { NamedPipe, CharDevice, BlockDevice, Directory, RegularFile, Symlink, Socket };

struct NodeAttr {
  Timestamp atime;
  Timestamp mtime;
  Timestamp ctime;
  Timestamp crtime;
  Ino ino = 0;
  std::uint64_t size = 0;
  std::uint64_t blocks = 0;
  std::uint32_t nlink = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint32_t rdev = 0;
  std::uint32_t blksize = 0;
  std::uint32_t flags = 0;
  // Informational only: the mount does not ask the kernel to check permissions.
  std::uint16_t perm = 0;
  FileKind kind = FileKind::RegularFile;
  friend bool operator==(const NodeAttr&, const NodeAttr&) = default;
};

// What every inode slot other than a negative one carries.
struct NodeInfo {
  std::optional<std::string> version;  // object version id of the node's own metadata
  NodeAttr attr;
  std::uint64_t node_id = 0;           // the remote node's id
  friend bool operator==(const NodeInfo&, const NodeInfo&) = default;
};

inline constexpr std::uint16_t kDirPerm = 0775;
inline constexpr std::uint32_t kBlockSize = 4096;
// Every node reports 512 blocks whatever its size; tools only use it as a hint.
inline constexpr std::uint64_t kReportedBlocks = 512;

// Attributes of a metadata-service node bound to `ino`. EIO for a removed node and for a link
// whose final target is itself a link.
Expected<NodeInfo, Errno> node_attr(Ino ino, const rest::ApiVornNode& node);

// True for a node that the store has marked removed: the cache treats it as absent.
bool is_removed(const rest::ApiVornNode& node);

// Renews size and times from a backing file's metadata (statx with STATX_BASIC_STATS and, where
// reported, STATX_BTIME). Every other field, `blocks` among them, stays.
void backing_file_attr(NodeAttr& attr, const struct statx& meta);

// Reads the metadata that `backing_file_attr` takes from an open descriptor.
Expected<struct statx, Errno> read_file_meta(int fd);

}  // namespace vorn::fs
