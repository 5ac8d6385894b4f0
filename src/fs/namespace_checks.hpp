// Checks that namespace changes run on a freshly listed parent, under the refresh's write lock:
// whether a name may be created, and the attributes of a node just created. They never wait
// and never change the table.
#pragma once

#include <string_view>

#include "base/expected.hpp"
#include "fs/node_attr.hpp"
#include "fs/node_table.hpp"

namespace vorn::fs {

// Before a file is created: passes when `name` is not listed in the directory `parent`, or is
// listed as absent remotely. EEXIST for any other listed node; parent a file ENOTDIR, absent
// ENOENT, not listed or without slot EIO; child without slot EIO.
Expected<void, Errno> name_is_free(const NodeTable& table, Ino parent, std::string_view name);

// After a creation: the attributes of `name` in the listed directory `parent`, which must be of
// `kind` (RegularFile or Directory). A directory where a file was made gives EISDIR, a file
// where a directory was made ENOTDIR; not listed or absent remotely ENOENT; the parent rules
// of `name_is_free`.
Expected<NodeAttr, Errno> created_node_attr(const NodeTable& table, Ino parent, std::string_view name,
                                            FileKind kind);

}  // namespace vorn::fs
