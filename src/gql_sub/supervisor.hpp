// The subscription supervisor: keeps one change subscription alive for the whole run. It
// reconnects after every disconnection (backing off only after failed attempts), calls the
// session-end hook after every session, and ends on the stop signal, when the change
// consumer is gone, or (ending the process) when sessions keep dying.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "async/watch.hpp"
#include "gql_sub/backoff.hpp"
#include "gql_sub/connection.hpp"
#include "gql_sub/session.hpp"

namespace vorn::gql_sub {

using Clock = std::chrono::steady_clock;

// Whether a session that ended at `now` ended too soon after the previous one: less than one
// whole second since it (a clock that reads earlier counts as no time at all).
bool keeps_dying(std::optional<Clock::time_point> previous_end, Clock::time_point now);

// Writes three empty lines and "[!!!] WebSocket poller keeps dying" to standard error.
void print_keeps_dying();

// Prints as above and ends the process with status 1 at once: no shutdown, no flush.
[[noreturn]] void exit_keeps_dying();

// How long one connection attempt may take, from resolving the host to the server's
// connection_ack. A server that takes the connection and never acknowledges it would otherwise
// keep the subscription away for the rest of the run, without a word.
inline constexpr std::chrono::milliseconds kConnectLimit = std::chrono::seconds(30);

// Seams for tests; the defaults are the program's behaviour.
struct SupervisorSeams {
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  std::function<void()> on_keeps_dying = exit_keeps_dying;
  ConnectSettings connect;
  std::chrono::milliseconds connect_limit = kConnectLimit;
};

// Runs inside the span "subscription:zarnik_data" {url, workspace_id}. `on_session_end` is
// called after every session, and `on_subscribed` in every session once its subscribe message
// is out: changes made while no subscription listened are never announced, so whatever the
// cache learnt before the server had our subscribe may be out of date. Both must return at once
// (start-up's hooks spawn the slot clearing and do not wait for it).
boost::asio::awaitable<void> zarnik_data(std::string url, std::string authorization, std::string workspace_id,
                                         ChangeSender change_tx, std::function<void()> on_session_end,
                                         std::function<void()> on_subscribed, async::Watch::Receiver stop_rx,
                                         SupervisorSeams seams = {});

}  // namespace vorn::gql_sub
