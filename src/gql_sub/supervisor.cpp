/*
 * Runs the reconnect loop behind zarnik_data. Each turn connects within a time limit, runs one
 * subscription session, and then either reconnects or ends. Every wait is raced against the stop
 * watch, so a stop ends the loop at its next await: the connection attempt, the pause after a
 * failed attempt, and the session itself. A failed connection lengthens the pause through
 * next_backoff, and a connection that succeeds resets it. Two sessions ending less than a second
 * apart call the keeps-dying hook, which by default writes a warning and ends the process.
 */
#include "gql_sub/supervisor.hpp"

#include <atomic>
#include <cstdlib>
#include <limits>
#include <memory>
#include <random>
#include <unistd.h>

#include "async/sleep.hpp"
#include "gql_sub/race.hpp"
#include "tracing/operator_line.hpp"
#include "tracing/spawn.hpp"

namespace vorn::gql_sub {

using boost::asio::awaitable;

bool keeps_dying(std::optional<Clock::time_point> previous_end, Clock::time_point now) {
  if (!previous_end) return false;
  // A clock that reads earlier than the previous end counts as zero elapsed rather than a negative
  // duration.
  const auto elapsed = now > *previous_end ? now - *previous_end : Clock::duration::zero();
  // Truncates to whole seconds: 999 ms gives 0 and counts as dying, while 1000 ms gives 1 and does
  // not.
  return std::chrono::duration_cast<std::chrono::seconds>(elapsed).count() == 0;
}

void print_keeps_dying() {
  // sizeof counts the terminating null, so the write sends one byte fewer than the array holds.
  static constexpr char message[] = "\n\n\n[!!!] WebSocket poller keeps dying\n";
  // One write, straight to the descriptor: nothing buffered.
  [[maybe_unused]] auto written = ::write(STDERR_FILENO, message, sizeof message - 1);
}

void exit_keeps_dying() {
  print_keeps_dying();
  // _Exit skips atexit handlers and stdio flushing; the message still appears because it was
  // written unbuffered just above.
  std::_Exit(1);
}

namespace {

// Gives the race a value that shows the sleep ran to its end.
awaitable<bool> sleep_then_true(Backoff d) {
  co_await async::sleep_for(std::chrono::duration_cast<std::chrono::milliseconds>(d));
  co_return true;
}

// Ends when the stop comes or `limit` has passed, noting which in `timed_out`.
awaitable<void> stop_or_limit(async::Watch::Receiver stop_rx, std::chrono::milliseconds limit,
                              std::shared_ptr<std::atomic<bool>> timed_out) {
  std::mt19937 coin{std::random_device{}()};
  // Sets the flag only when the limit's sleep finishes before the stop, so a stop leaves timed_out
  // false.
  if (co_await detail::unless_stopped(sleep_then_true(limit), wait_for_stop(std::move(stop_rx)), coin)) {
    *timed_out = true;
  }
}

using Attempt = Expected<Connection, SubscriptionError>;

// The race's task needs a result that can be made empty.
awaitable<std::optional<Attempt>> connect_attempt(std::string url, std::string authorization,
                                                  ConnectSettings settings) {
  co_return co_await connect(std::move(url), std::move(authorization), std::move(settings));
}

// One connection attempt within the time limit; nothing when the stop comes first.
awaitable<std::optional<Attempt>> connect_unless_stopped(const std::string& url, const std::string& authorization,
                                                         const SupervisorSeams& seams,
                                                         const async::Watch::Receiver& stop_rx, std::mt19937& coin) {
  // Shared ownership lets the limit task and this frame both hold the flag, whichever of them
  // finishes last.
  auto timed_out = std::make_shared<std::atomic<bool>>(false);
  auto attempt = co_await detail::unless_stopped(connect_attempt(url, authorization, seams.connect),
                                                 stop_or_limit(stop_rx, seams.connect_limit, timed_out), coin);
  // There are three outcomes. If the connect finished first, its result is returned, success or
  // error. If the stop came first, the result is empty. If the limit passed first, it is reported
  // as a WebSocket error; with the default limit the text is "connection attempt timed out after
  // 30000 ms".
  if (attempt) co_return std::move(*attempt);
  if (!*timed_out) co_return std::nullopt;
  co_return Attempt(unexpected(SubscriptionError{SubscriptionError::WebSocket{
      "connection attempt timed out after " + std::to_string(seams.connect_limit.count()) + " ms"}}));
}

// With no error text only the message is logged and printed. Otherwise the error, and the pause
// when given, go as fields, and the operator line reads "message: error".
void report_warning(std::string_view message, std::string_view error, std::optional<std::uint64_t> backoff_ms) {
  if (error.empty()) {
    tracing::event(tracing::Level::Warn, tracing::kGqlSubTarget, message);
    tracing::print_operator_line(message);
    return;
  }
  if (backoff_ms) {
    tracing::event(tracing::Level::Warn, tracing::kGqlSubTarget, message,
                   {{"error", error}, {"reconnect_backoff_ms", *backoff_ms}});
  } else {
    tracing::event(tracing::Level::Warn, tracing::kGqlSubTarget, message, {{"error", error}});
  }
  tracing::print_operator_line(std::string(message) + ": " + std::string(error));
}

awaitable<void> supervise(std::string url, std::string authorization, std::string workspace_id,
                          ChangeSender change_tx, std::function<void()> on_session_end,
                          std::function<void()> on_subscribed, async::Watch::Receiver stop_rx,
                          SupervisorSeams seams) {
  std::mt19937 coin{std::random_device{}()};
  Backoff backoff = kInitialBackoff;
  // Starts empty, so the first session to end never counts as dying.
  std::optional<Clock::time_point> previous_end;
  for (;;) {
    if (stop_rx.value()) co_return;
    auto attempt = co_await connect_unless_stopped(url, authorization, seams, stop_rx, coin);
    // An empty result means the stop won the race against the connection attempt.
    if (!attempt) co_return;
    auto& connection = *attempt;
    if (!connection) {
      const std::string error = connection.error().display();
      // The warning carries the pause about to be slept, before next_backoff lengthens it.
      report_warning("ZarnikData subscription connect failed", error, backoff_millis(backoff));
      auto slept = co_await detail::unless_stopped(sleep_then_true(backoff), wait_for_stop(stop_rx), coin);
      if (!slept) co_return;
      backoff = next_backoff(backoff);
      continue;
    }
    // A connection that got through resets the pause for the next failure.
    backoff = kInitialBackoff;

    auto ended = co_await detail::unless_stopped(
        subscription_session(std::move(*connection), workspace_id, change_tx, on_subscribed), wait_for_stop(stop_rx),
        coin);
    // Called whether the session ended on its own or was cut short by the stop.
    on_session_end();
    if (!ended) co_return;

    const auto now = seams.now();
    // Compared before previous_end moves on: two sessions ending 0.4 s apart call on_keeps_dying,
    // which by default does not return.
    if (keeps_dying(previous_end, now)) seams.on_keeps_dying();
    previous_end = now;

    const SessionResult& result = *ended;
    // A completed subscription reconnects at once unless the stop is already set. ConsumerDropped
    // means the change receiver is gone, so the loop ends without a warning. Any other failure is
    // logged and also reconnects at once, with no pause.
    if (result) {
      if (stop_rx.value()) co_return;
      report_warning("ZarnikData subscription completed; reconnecting", {}, std::nullopt);
    } else if (result.error().is<SubscriptionError::ConsumerDropped>()) {
      co_return;
    } else {
      report_warning("ZarnikData subscription crashed", result.error().display(), std::nullopt);
    }
  }
}

}  // namespace

awaitable<void> zarnik_data(std::string url, std::string authorization, std::string workspace_id,
                            ChangeSender change_tx, std::function<void()> on_session_end,
                            std::function<void()> on_subscribed, async::Watch::Receiver stop_rx,
                            SupervisorSeams seams) {
  // The span records url and workspace_id before supervise's arguments are moved.
  auto span = tracing::span_in(tracing::kGqlSubTarget, "subscription:zarnik_data",
                               {{"url", url}, {"workspace_id", workspace_id}});
  co_await tracing::in_span(std::move(span),
                            supervise(std::move(url), std::move(authorization), std::move(workspace_id),
                                      std::move(change_tx), std::move(on_session_end), std::move(on_subscribed),
                                      std::move(stop_rx), std::move(seams)));
}

}  // namespace vorn::gql_sub
