/*
 * Maps the core's node attributes onto NFS version 3 fields, and clamps timestamps into the
 * protocol's unsigned seconds.
 */
#include "nfs/nfs_attr.hpp"

namespace vorn::nfs {

namespace {

// nfstime3 holds unsigned 32-bit seconds: later times keep their low 32 bits.
nfs_server::NfsTime nfs_time(const fs::Timestamp& t) {
  // A negative second count such as -5 becomes 0 seconds and 0 nanoseconds, whatever its nsec was.
  if (t.sec < 0) return {};
  return {static_cast<std::uint32_t>(t.sec), t.nsec};
}

}  // namespace

nfs_server::NfsResult<nfs_server::FileAttr> nfs_attr(const fs::NodeAttr& attr) {
  nfs_server::FileAttr out;
  switch (attr.kind) {
    case fs::FileKind::Directory:
      out.type = nfs_server::FileType::dir;
      break;
    case fs::FileKind::RegularFile:
      out.type = nfs_server::FileType::reg;
      break;
    default:
      // Any kind other than these two fails the whole conversion, so no node is reported with a
      // wrong type.
      return unexpected(nfs_server::NfsStatus::io);
  }
  out.mode = attr.perm;
  out.nlink = attr.nlink;
  out.uid = attr.uid;
  out.gid = attr.gid;
  out.size = attr.size;
  out.used = attr.size;
  out.fileid = attr.ino;
  out.atime = nfs_time(attr.atime);
  out.mtime = nfs_time(attr.mtime);
  out.ctime = nfs_time(attr.ctime);
  return out;
}

}  // namespace vorn::nfs
