// The XDR shapes of NFS version 3 (RFC 1813) that several procedures share.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>

#include "nfs/server/file_handle.hpp"
#include "nfs/server/nfs_types.hpp"
#include "nfs/server/xdr.hpp"

namespace vorn::nfs_server {

// Bytes of fattr3 on the wire.
inline constexpr std::size_t kFattr3Bytes = 84;

void write_fattr3(XdrWriter& out, const FileAttr& attr);
// post_op_attr: the attributes when there are some.
void write_post_op_attr(XdrWriter& out, const FileAttr* attr);
void write_post_op_attr(XdrWriter& out, const NfsResult<FileAttr>& attr);
void write_post_op_fh3(XdrWriter& out, const FileHandle& handle);
void write_status(XdrWriter& out, NfsStatus status);
// A failure whose remaining fields are all absent optionals (wcc_data, post_op_attr): the
// status and `absent` FALSE words.
void write_failure(XdrWriter& out, NfsStatus status, int absent);

std::span<const char> read_fh3(XdrReader& in);
// diropargs3: a directory's handle and a name (filename3, as raw bytes).
struct DirOpArgs {
  std::span<const char> dir;
  std::string name;
};
DirOpArgs read_diropargs3(XdrReader& in);
SetAttr read_sattr3(XdrReader& in);
NfsTime read_nfstime3(XdrReader& in);

}  // namespace vorn::nfs_server
