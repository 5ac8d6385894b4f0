// The change consumer and the start of the change subscription: the channel's node changes go
// to the core, which refreshes the cached paths that show the changed nodes.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/watch.hpp"
#include "fs/fs_state.hpp"
#include "gql_sub/session.hpp"
#include "main/own_mount.hpp"

namespace vorn::main {

// Reads the change channel until it is closed and drained, handing each item's row ids to the
// core one item at a time. Span "subscription:poll_events".
boost::asio::awaitable<void> poll_events(std::shared_ptr<fs::FsState> state, gql_sub::ChangeReceiver change_rx);

// The supervisor's hook for a session's end and for a new subscription: spawns a task that
// drops every cached inode slot (span "cache:clear_inode_slots") and returns at once.
std::function<void()> make_clear_slots_hook(boost::asio::any_io_executor executor, std::shared_ptr<fs::FsState> state);

// Creates the change channel and spawns, detached, the consumer and then the supervisor for
// `ws_url` with the state's authorization value and account id. A subscription that keeps dying
// ends the process after detaching `own_mount`.
void start_change_subscription(const boost::asio::any_io_executor& executor, const std::shared_ptr<fs::FsState>& state,
                               std::string ws_url, async::Watch::Receiver stop_rx,
                               std::shared_ptr<OwnMount> own_mount);

}  // namespace vorn::main
