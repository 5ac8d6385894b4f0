/*
 * Encodes and decodes the XDR pieces that several NFS3 procedures share. Readers take fields in
 * wire order and do not stop on error; the caller checks `in.ok()` once, after all arguments are
 * read. Writers append `fattr3` in RFC field order, `post_op_attr` as a presence boolean followed
 * by attributes, and failures as a status followed by FALSE words.
 */
#include "nfs/server/nfs3_codec.hpp"

namespace vorn::nfs_server {

namespace {

// Names and link targets are bounded only by the record that carries them.
constexpr std::size_t kUnbounded = ~std::size_t{0};

void write_time(XdrWriter& out, const NfsTime& t) {
  out.u32(t.seconds);
  out.u32(t.nseconds);
}

// Only `client_time` carries an `nfstime3` on the wire; in the other cases `time` keeps its old
// value.
SetTime read_set_time(XdrReader& in, NfsTime& time) {
  const std::uint32_t how = in.u32();
  switch (how) {
    case static_cast<std::uint32_t>(SetTime::dont_change):
      return SetTime::dont_change;
    case static_cast<std::uint32_t>(SetTime::server_time):
      return SetTime::server_time;
    case static_cast<std::uint32_t>(SetTime::client_time):
      time = read_nfstime3(in);
      return SetTime::client_time;
    // An unknown discriminant marks the reader failed, so the call is rejected as undecodable.
    default:
      in.fail();
      return SetTime::dont_change;
  }
}

}  // namespace

// Five words, then two hypers, two words, two hypers and three times of two words each:
// 20+16+8+16+24 = 84 bytes, which is `kFattr3Bytes`.
void write_fattr3(XdrWriter& out, const FileAttr& attr) {
  out.u32(static_cast<std::uint32_t>(attr.type));
  out.u32(attr.mode);
  out.u32(attr.nlink);
  out.u32(attr.uid);
  out.u32(attr.gid);
  out.u64(attr.size);
  out.u64(attr.used);
  out.u32(attr.rdev_major);
  out.u32(attr.rdev_minor);
  out.u64(attr.fsid);
  out.u64(attr.fileid);
  write_time(out, attr.atime);
  write_time(out, attr.mtime);
  write_time(out, attr.ctime);
}

void write_post_op_attr(XdrWriter& out, const FileAttr* attr) {
  out.boolean(attr != nullptr);
  if (attr) write_fattr3(out, *attr);
}

void write_post_op_attr(XdrWriter& out, const NfsResult<FileAttr>& attr) {
  write_post_op_attr(out, attr ? &*attr : nullptr);
}

void write_post_op_fh3(XdrWriter& out, const FileHandle& handle) {
  out.boolean(true);
  out.var_opaque(handle);
}

void write_status(XdrWriter& out, NfsStatus status) { out.u32(static_cast<std::uint32_t>(status)); }

// For example, RENAME's failure is the status and 4 FALSE words, 20 bytes in all.
void write_failure(XdrWriter& out, NfsStatus status, int absent) {
  write_status(out, status);
  for (int i = 0; i < absent; ++i) out.boolean(false);
}

// A handle longer than `kMaxFileHandleBytes` (64) fails the reader; its shape is checked only
// later, when it is turned into a file id.
std::span<const char> read_fh3(XdrReader& in) { return in.var_opaque(kMaxFileHandleBytes); }

DirOpArgs read_diropargs3(XdrReader& in) {
  DirOpArgs args;
  args.dir = read_fh3(in);
  args.name = in.string(kUnbounded);
  return args;
}

NfsTime read_nfstime3(XdrReader& in) {
  NfsTime t;
  t.seconds = in.u32();
  t.nseconds = in.u32();
  return t;
}

// Each of the four settable fields is preceded by a presence boolean; `size` is 64 bits and the
// others are 32.
SetAttr read_sattr3(XdrReader& in) {
  SetAttr attr;
  if (in.boolean()) attr.mode = in.u32();
  if (in.boolean()) attr.uid = in.u32();
  if (in.boolean()) attr.gid = in.u32();
  if (in.boolean()) attr.size = in.u64();
  attr.atime_how = read_set_time(in, attr.atime);
  attr.mtime_how = read_set_time(in, attr.mtime);
  return attr;
}

}  // namespace vorn::nfs_server
