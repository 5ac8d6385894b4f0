// Setting a remote file's length: cut or extend the complete local copy and upload it at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/expected.hpp"
#include "fs/node_attr.hpp"

namespace vorn::fs {

struct FsState;

// Sets the length of file `ino` to `size` and returns the attributes that the metadata service
// reports after the upload. With a handle it works on that handle's session (counted in flight
// on it); without one it opens the file read-write, truncates through the new handle and
// releases it, whatever the inner run gave. EPERM on a read-only mount (before anything else),
// EISDIR for a directory, ENOENT for a path gone remotely, EBADF for a handle that is not open,
// EIO for a size of 2^63 or more. Span "fs:truncate" {ino, size, fh}.
boost::asio::awaitable<Expected<NodeAttr, Errno>> truncate(FsState& state, Ino ino, std::uint64_t size,
                                                           std::optional<std::uint64_t> fh);

// Lists `path` afresh and gives its file slot: EISDIR for a directory, ENOENT when it is gone
// remotely, EIO when it is not cached after the listing. Span "fs:refresh_file_node" {path}.
boost::asio::awaitable<Expected<NodeInfo, Errno>> refresh_file_node(FsState& state, std::string path);

}  // namespace vorn::fs
