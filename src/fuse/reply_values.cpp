#include "fuse/reply_values.hpp"

#include <algorithm>
#include <limits>

namespace vorn::fuse {

namespace {

// The kernel takes no file size past the largest signed offset: attributes that carry one make
// it mark the inode bad, and the name can then be neither looked up, moved nor removed. A store
// that reports more is shown this size; no local file could hold such a body anyway.
constexpr std::uint64_t kLargestKernelFileSize = std::numeric_limits<std::int64_t>::max();

}  // namespace

fuse_session::FileKind kind_of(fs::FileKind kind) {
  using In = fs::FileKind;
  using Out = fuse_session::FileKind;
  switch (kind) {
    case In::NamedPipe: return Out::named_pipe;
    case In::CharDevice: return Out::char_device;
    case In::BlockDevice: return Out::block_device;
    case In::Directory: return Out::directory;
    case In::RegularFile: return Out::regular_file;
    case In::Symlink: return Out::symlink;
    case In::Socket: return Out::socket;
  }
  return Out::regular_file;
}

fuse_session::Attr attr_of(const fs::NodeAttr& attr) {
  fuse_session::Attr out;
  out.ino = attr.ino;
  out.size = std::min(attr.size, kLargestKernelFileSize);
  out.blocks = attr.blocks;
  out.atime = {attr.atime.sec, attr.atime.nsec};
  out.mtime = {attr.mtime.sec, attr.mtime.nsec};
  out.ctime = {attr.ctime.sec, attr.ctime.nsec};
  out.kind = kind_of(attr.kind);
  out.perm = attr.perm;
  out.nlink = attr.nlink;
  out.uid = attr.uid;
  out.gid = attr.gid;
  out.rdev = attr.rdev;
  out.blksize = attr.blksize;
  out.flags = attr.flags;
  return out;
}

fuse_session::Entry entry_of(const fs::NodeAttr& attr) {
  return fuse_session::Entry{
      .ino = attr.ino,
      .generation = kEntryGeneration,
      .attr = attr_of(attr),
      .entry_valid = kEntryValid,
      .attr_valid = kAttrValid,
  };
}

}  // namespace vorn::fuse
