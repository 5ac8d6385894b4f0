// Changes to the shape of the remote tree: create a file or directory, remove one, rename.
// Each goes to the remote store first; the node cache is touched only after the service has
// answered with success, so a failed change leaves it as it was. Nothing is rolled back when
// a cache step fails after the remote change.
//
// None of these may be called while the caller holds the table lock. On a read-only mount
// each answers EPERM before any traffic.
#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/expected.hpp"
#include "fs/node_attr.hpp"

namespace vorn::fs {

struct FsState;

// The file-type bits of `mode` choose: a directory (through the Mkdir mutation, then a listing
// of the parent) or an empty regular file (`create_file`); any other type is ENOSYS. The
// permission bits are ignored: the service's listing decides them. Span "fs:mknod" {parent,
// name, filetype}.
boost::asio::awaitable<Expected<NodeAttr, Errno>> mknod(FsState& state, Ino parent, std::string name,
                                                        std::uint32_t mode);

// Stores an empty object under `name` and returns its attributes as the parent's fresh
// listing shows them. EEXIST when the name is listed already, or at once while another
// creation of the same path is in flight.
boost::asio::awaitable<Expected<NodeAttr, Errno>> create_file(FsState& state, Ino parent, std::string name);

// Removes a directory; the service decides whether it is empty (ENOTEMPTY). Span "fs:rmdir".
boost::asio::awaitable<Expected<void, Errno>> rmdir(FsState& state, Ino parent, std::string name);

// Removes a file; open handles on it keep their data locally but upload nothing any more.
// Span "fs:unlink".
boost::asio::awaitable<Expected<void, Errno>> unlink(FsState& state, Ino parent, std::string name);

// Moves `name` in `parent` to `newname` in `newparent`, replacing what is there as the service
// allows. Open files at the source (and below it) move along and upload to the new name; open
// files of a replaced destination upload nothing, and an upload of theirs already in flight ends
// before the rename is sent. Span "fs:rename".
boost::asio::awaitable<Expected<void, Errno>> rename(FsState& state, Ino parent, std::string name, Ino newparent,
                                                     std::string newname);

}  // namespace vorn::fs
