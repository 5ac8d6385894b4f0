#include <cerrno>

#include "fs/dir_listing.hpp"
#include "nfs/nfs_adapter.hpp"
#include "nfs/nfs_attr.hpp"

namespace vorn::nfs {

Expected<nfs_server::ReaddirResult, Errno> nfs_readdir_entries(const fs::NodeTable& table, fs::Ino dir,
                                                               fs::Ino start_after, std::size_t max_entries) {
  auto children = fs::list_children(table, dir, start_after, max_entries);
  if (!children) return unexpected(children.error());
  nfs_server::ReaddirResult result;
  result.end = children->end;
  result.entries.reserve(children->entries.size());
  for (fs::ChildEntry& child : children->entries) {
    auto attr = nfs_attr(child.attr);
    if (!attr) return unexpected(EIO);
    result.entries.push_back(nfs_server::DirEntry{child.ino, std::move(child.name), *attr});
  }
  return result;
}

}  // namespace vorn::nfs
