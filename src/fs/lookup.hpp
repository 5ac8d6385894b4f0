// Lookups and attributes answered from the node table, listing a path only when the cache
// lacks what the answer needs.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/expected.hpp"
#include "fs/node_attr.hpp"
#include "fs/table_queries.hpp"

namespace vorn::fs {

struct FsState;

// Span "fs:lookup_node" {parent, name}.
boost::asio::awaitable<Expected<NodeAttr, Errno>> lookup_node(FsState& state, Ino parent, std::string name);

// Span "fs:get_node" {ino}.
boost::asio::awaitable<Expected<NodeAttr, Errno>> get_node(FsState& state, Ino ino);

}  // namespace vorn::fs
