// Answers read from a locked node table: the checks that lookups and attribute requests hand
// to `ensure_entry`. They never wait and never change the table.
#pragma once

#include <string_view>

#include "base/expected.hpp"
#include "fs/node_attr.hpp"
#include "fs/node_table.hpp"

namespace vorn::fs {

// The attributes of `name` in the listed directory `parent` (the check of `lookup_node`).
// The first rule that applies decides: parent without slot EIO, a file ENOTDIR, Missing ENOENT,
// not listed EIO; name not listed ENOENT; child without slot EIO, Missing ENOENT.
Expected<NodeAttr, Errno> lookup_child(const NodeTable& table, std::string_view name, Ino parent);

// The attributes of an inode's slot (the check of `get_node`): ENOENT for `Missing`, EIO
// without a slot. A directory's attributes never need its children.
// Both report a file with a live dirty session at its local length (see `apply_local_size`).
Expected<NodeAttr, Errno> slot_attr(const NodeTable& table, Ino ino);

}  // namespace vorn::fs
