// Changes to the shape of the remote tree beyond the operations of operations.hpp (mknod,
// rmdir, unlink, rename). Each goes to the remote store first; the node cache is touched only
// after the service has answered with success, so a failed change leaves it as it was. Nothing
// is rolled back when a cache step fails after the remote change.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/expected.hpp"
#include "fs/operations.hpp"

namespace vorn::fs {

// The regular-file half of `mknod`: stores an empty object under `name` and returns its
// attributes as the parent's fresh listing shows them. EEXIST when the name is listed already,
// or at once while another creation of the same path is in flight. EPERM on a read-only mount.
// With `hold`, the file made is kept in its place until the caller drops `*hold`.
boost::asio::awaitable<Expected<NodeAttr, Errno>> create_file(FsState& state, Ino parent, std::string name,
                                                              PlaceHold* hold = nullptr);

}  // namespace vorn::fs
