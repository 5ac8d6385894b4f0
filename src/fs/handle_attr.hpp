// Answers about open files: the attributes of an open handle as this process sees them, and the
// session key of a file inode.
#pragma once

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "base/expected.hpp"
#include "fs/node_attr.hpp"
#include "fs/node_table.hpp"

namespace vorn::fs {

struct FsState;

// The attributes that the handle's session holds, with `ino` as the inode and, once the session
// has a backing file, the local length as the size (local writes included). EBADF with the warn
// event "no open handle for file handle" for a handle that is not open; the errno of a failed
// metadata read of the backing file. Span "fs:get_node_for_handle" {ino, fh}.
boost::asio::awaitable<Expected<NodeAttr, Errno>> get_node_for_handle(FsState& state, Ino ino, std::uint64_t fh);

// The key a session of file `ino` has (a check for `ensure_entry`): EIO without a path or a
// slot, ENOENT for a path absent remotely, EISDIR for a directory.
Expected<SessionKey, Errno> inode_session_key(const NodeTable& table, Ino ino);

}  // namespace vorn::fs
