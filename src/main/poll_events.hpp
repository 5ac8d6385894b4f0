// The change consumer and the start of the change subscription: remote node changes turn
// into refreshes of the cached paths that show the changed nodes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/watch.hpp"
#include "fs/fs_state.hpp"
#include "fs/node_table.hpp"
#include "gql_sub/session.hpp"

namespace vorn::main {

// A row id as a node id: an optional "+", then decimal digits only (leading zeros allowed),
// within 64 bits.
std::optional<std::uint64_t> parse_row_id(std::string_view text);

// The inode's path when its slot shows the remote node `node_id` (Missing slots show none).
std::optional<std::string> path_for_node_id(const fs::NodeTable& table, std::uint64_t node_id, fs::Ino ino,
                                            const fs::NodeEntry& slot);

// Reads the change channel until it is closed and drained; refreshes the changed paths one
// at a time. Span "subscription:poll_events".
boost::asio::awaitable<void> poll_events(std::shared_ptr<fs::FsState> state, gql_sub::ChangeReceiver change_rx);

// The supervisor's session-end hook: spawns a task that drops every cached inode slot (span
// "cache:clear_inode_slots") and returns at once.
std::function<void()> make_session_end_hook(boost::asio::any_io_executor executor, std::shared_ptr<fs::FsState> state);

// Creates the change channel and spawns, detached, the consumer and then the supervisor for
// `ws_url` with the state's authorization value and account id.
void start_change_subscription(const boost::asio::any_io_executor& executor, const std::shared_ptr<fs::FsState>& state,
                               std::string ws_url, async::Watch::Receiver stop_rx);

}  // namespace vorn::main
