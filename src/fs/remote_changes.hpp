// Remote changes: the nodes that another client changed turn into refreshes of the cached
// paths that show them, so that lookups, attributes and listings follow the store.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "fs/node_table.hpp"

namespace vorn::fs {

struct FsState;

// A row id as a node id: an optional "+", then decimal digits only (leading zeros allowed),
// within 64 bits.
std::optional<std::uint64_t> parse_row_id(std::string_view text);

// The inode's path when its slot shows the remote node `node_id` (Missing slots show none).
std::optional<std::string> path_for_node_id(const NodeTable& table, std::uint64_t node_id, Ino ino,
                                            const NodeEntry& slot);

// The cached paths that show any node of `row_ids`, sorted byte-wise and each once; a row id
// that is not a node id gets a warn event. Runs under the caller's table lock, in time
// proportional to the row ids and the paths found, whatever the size of the table.
std::vector<std::string> paths_showing(const NodeTable& table, std::span<const std::string> row_ids);

// Refreshes, one after another, every cached path that shows a node of `row_ids`. A failed
// refresh is reported (event and standard-error line) and the other paths still refresh; a path
// found gone is no failure when our own rename or removal took it away.
// Holds the read lock while it finds the paths, no lock across a refresh. The caller holds no
// table lock.
boost::asio::awaitable<void> refresh_changed_nodes(FsState& state, std::span<const std::string> row_ids);

}  // namespace vorn::fs
