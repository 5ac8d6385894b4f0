/*
 * Converts one page of the core's child listing into NFS directory entries and keeps its end flag.
 * A single child that NFS cannot show fails the whole page with EIO.
 */
#include <cerrno>

#include "nfs/nfs_adapter.hpp"
#include "nfs/nfs_attr.hpp"

namespace vorn::nfs {

Expected<nfs_server::ReaddirResult, Errno> nfs_readdir_entries(fs::ChildListing children) {
  nfs_server::ReaddirResult result;
  result.end = children.end;
  result.entries.reserve(children.entries.size());
  for (fs::ChildEntry& child : children.entries) {
    auto attr = nfs_attr(child.attr);
    if (!attr) return unexpected(EIO);
    result.entries.push_back(nfs_server::DirEntry{child.ino, std::move(child.name), *attr});
  }
  return result;
}

}  // namespace vorn::nfs
