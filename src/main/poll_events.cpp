/*
 * Wires the change subscription into the filesystem state. A channel carries events from the
 * supervisor to a consumer coroutine, which prints GraphQL errors and refreshes cached nodes by
 * row id. The clear-slots hook spawns a detached task, so the supervisor's callback returns at
 * once. The keeps-dying hook detaches the mount before a hard exit.
 */
#include "main/poll_events.hpp"

#include <cstdlib>

#include "fs/cache_refresh.hpp"
#include "fs/remote_changes.hpp"
#include "gql_sub/supervisor.hpp"
#include "tracing/operator_line.hpp"
#include "tracing/spawn.hpp"

namespace vorn::main {

using boost::asio::awaitable;

namespace {

awaitable<void> consume(std::shared_ptr<fs::FsState> state, gql_sub::ChangeReceiver change_rx) {
  // recv() gives an empty item once the channel is closed and drained, which ends the loop.
  while (auto item = co_await change_rx.recv()) {
    if (auto* errors = std::get_if<gql_sub::ChangeEvent::GraphqlErrors>(&item->value)) {
      tracing::print_operator_line("ZarnikData subscription returned GraphQL errors: " +
                                   gql_sub::debug_format(errors->errors));
      continue;
    }
    // Any item that is not GraphqlErrors is taken as a NodeChange.
    const auto& change = std::get<gql_sub::ChangeEvent::NodeChange>(item->value).result;
    // Changes without a node or without row ids carry nothing to refresh.
    if (!change.consoleVornNode || !change.consoleVornNode->rowIds) continue;
    // Awaited before the next recv, so changes are applied one item at a time in channel order.
    co_await fs::refresh_changed_nodes(*state, *change.consoleVornNode->rowIds);
  }
}

awaitable<void> clear_slots(std::shared_ptr<fs::FsState> state) {
  co_await tracing::in_span(tracing::span("cache:clear_inode_slots"), fs::clear_inode_slots(*state));
}

}  // namespace

awaitable<void> poll_events(std::shared_ptr<fs::FsState> state, gql_sub::ChangeReceiver change_rx) {
  co_await tracing::in_span(tracing::span("subscription:poll_events"), consume(std::move(state), std::move(change_rx)));
}

std::function<void()> make_clear_slots_hook(boost::asio::any_io_executor executor, std::shared_ptr<fs::FsState> state) {
  // The lambda holds its own copies of the executor and the state pointer, keeping the state alive
  // for as long as the hook exists.
  return [executor = std::move(executor), state = std::move(state)] {
    tracing::spawn_detached(executor, clear_slots(state));
  };
}

void start_change_subscription(const boost::asio::any_io_executor& executor, const std::shared_ptr<fs::FsState>& state,
                               std::string ws_url, async::Watch::Receiver stop_rx,
                               std::shared_ptr<OwnMount> own_mount) {
  auto [change_tx, change_rx] = gql_sub::ChangeChannel::create(gql_sub::kChangeChannelCapacity);
  gql_sub::SupervisorSeams seams;
  // The exit waits for nothing, so the mount goes first rather than being left dead.
  seams.on_keeps_dying = [own_mount = std::move(own_mount)] {
    gql_sub::print_keeps_dying();
    (void)own_mount->detach();
    // _Exit skips destructors and atexit handlers, so the detach above is the only clean-up.
    std::_Exit(1);
  };
  // The consumer is spawned before the supervisor that feeds change_tx.
  tracing::spawn_detached(executor, poll_events(state, std::move(change_rx)));
  // The slots go after a session ends, so nothing stale is served while no subscription listens,
  // and again once the next subscription is asked for, so nothing learnt meanwhile stays.
  auto clear_slots = make_clear_slots_hook(executor, state);
  tracing::spawn_detached(executor, gql_sub::zarnik_data(std::move(ws_url), state->remote.auth_value,
                                                         std::to_string(state->remote.account_id), std::move(change_tx),
                                                         clear_slots, clear_slots, std::move(stop_rx),
                                                         std::move(seams)));
}

}  // namespace vorn::main
