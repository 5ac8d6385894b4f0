// A node's attributes as NFS version 3 reports them (fattr3).
#pragma once

#include "fs/operations.hpp"
#include "nfs/server/nfs_types.hpp"

namespace vorn::nfs {

// Directories and regular files only (NFS3ERR_IO for any other kind). `used` repeats the size,
// the mode carries no type bits, and a time before the epoch reads as 0.
nfs_server::NfsResult<nfs_server::FileAttr> nfs_attr(const fs::NodeAttr& attr);

}  // namespace vorn::nfs
