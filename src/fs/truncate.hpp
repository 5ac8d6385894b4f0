// What truncation needs beyond the `truncate` of operations.hpp.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/expected.hpp"
#include "fs/node_table.hpp"

namespace vorn::fs {

struct FsState;

// Lists `path` afresh and gives its file slot: EISDIR for a directory, ENOENT when it is gone
// remotely, EIO when it is not cached after the listing. Span "fs:refresh_file_node" {path}.
boost::asio::awaitable<Expected<NodeInfo, Errno>> refresh_file_node(FsState& state, std::string path);

}  // namespace vorn::fs
