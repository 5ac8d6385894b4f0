/*
 * Drives one graphql-transport-ws subscription over an open Connection. subscription_session sends
 * the subscribe message and calls on_subscribed, then run reads server messages until one ends the
 * session. handle turns next and error messages for kOperationId into ChangeEvents for the
 * consumer, answers pings, and ends on complete, on a send failure or when the consumer is gone.
 * Messages for other ids are logged and ignored. An error message for our id makes the loop wait
 * with growing backoff and subscribe again on the same connection.
 */
#include "gql_sub/session.hpp"

#include <string>

#include "async/sleep.hpp"
#include "gql_sub/backoff.hpp"
#include "tracing/operator_line.hpp"
#include "tracing/spawn.hpp"

namespace vorn::gql_sub {

using boost::asio::awaitable;

namespace {

// The result used whenever the consumer's channel refuses an event.
SessionResult consumer_dropped() { return unexpected(SubscriptionError{SubscriptionError::ConsumerDropped{}}); }

// Sends one item, waiting for room; fails once the consumer is gone.
awaitable<bool> forward(ChangeSender& change_tx, ChangeEvent event) {
  auto sent = co_await change_tx.send(std::move(event));
  co_return sent.has_value();
}

// What one server message asks of the session.
struct Outcome {
  // subscribe_again is chosen only for an error message naming kOperationId. end carries the
  // session's final result.
  enum class Kind {
    go_on,
    subscribe_again,  // the server ended our subscription with an error and the connection stays
    end,
  };
  Kind kind = Kind::go_on;
  SessionResult result{};
};

Outcome ended(SessionResult result) { return Outcome{Outcome::Kind::end, std::move(result)}; }

// A next payload may carry both errors and data. The errors are forwarded first, so the consumer
// sees GraphqlErrors before the NodeChange built from that same payload.
awaitable<Outcome> handle(ServerMsg message, SendHalf& sender, ChangeSender& change_tx) {
  if (auto* next = std::get_if<ServerMsg::Next>(&message.value)) {
    const bool has_data = next->payload.data.has_value();
    const std::size_t error_count = next->payload.errors.size();
    tracing::event(tracing::Level::Info, tracing::kGqlSubTarget, "subscription next message",
                   {{"id", next->id}, {"error_count", error_count}, {"has_data", has_data}});
    if (next->id != kOperationId) {
      tracing::print_operator_line("ignoring next payload for unknown operation id " + next->id);
      co_return Outcome{};
    }
    if (error_count != 0) {
      tracing::print_operator_line("subscription payload for " + next->id + " included " +
                                   std::to_string(error_count) + " GraphQL error(s)");
      ChangeEvent errors{ChangeEvent::GraphqlErrors{next->payload.errors}};
      const bool forwarded = co_await forward(change_tx, std::move(errors));
      if (!forwarded) co_return ended(consumer_dropped());
    }
    if (has_data) {
      auto result = read_subscription_result(std::move(*next->payload.data));
      // Data that does not parse as a subscription result ends the whole session with a Json
      // error; it is not skipped.
      if (!result) co_return ended(unexpected(SubscriptionError{SubscriptionError::Json{result.error().text()}}));
      ChangeEvent change{ChangeEvent::NodeChange{std::move(*result)}};
      const bool forwarded = co_await forward(change_tx, std::move(change));
      if (!forwarded) co_return ended(consumer_dropped());
    } else if (error_count == 0) {
      tracing::print_operator_line("ignoring next payload for " + next->id + " without data");
    }
    co_return Outcome{};
  }
  if (auto* error = std::get_if<ServerMsg::Error>(&message.value)) {
    tracing::event(tracing::Level::Warn, tracing::kGqlSubTarget, "subscription error message",
                   {{"id", error->id}, {"error_count", error->payload.size()}});
    if (error->id != kOperationId) {
      tracing::print_operator_line("ignoring error payload for unknown operation id " + error->id);
      co_return Outcome{};
    }
    ChangeEvent errors{ChangeEvent::GraphqlErrors{std::move(error->payload)}};
    const bool forwarded = co_await forward(change_tx, std::move(errors));
    if (!forwarded) co_return ended(consumer_dropped());
    // An error message ends the operation it names: nothing more would be announced on this
    // connection, which may stay up for good.
    co_return Outcome{Outcome::Kind::subscribe_again};
  }
  if (auto* complete = std::get_if<ServerMsg::Complete>(&message.value)) {
    tracing::event(tracing::Level::Info, tracing::kGqlSubTarget, "subscription complete message",
                   {{"id", complete->id}});
    if (complete->id == kOperationId) co_return ended(SessionResult{});
    tracing::print_operator_line("ignoring complete payload for unknown operation id " + complete->id);
    co_return Outcome{};
  }
  if (std::holds_alternative<ServerMsg::Ping>(message.value)) {
    // The pong is built once and reused for every ping. A failed send ends the session with that
    // send's error.
    static const ClientMsg pong{ClientMsg::Pong{}};
    if (auto sent = co_await sender.send(pong); !sent) co_return ended(unexpected(std::move(sent).error()));
  }
  // connection_ack and pong: nothing to do.
  co_return Outcome{};
}

// Only a next message for our id counts. Error messages do not reset the backoff, so repeated
// errors keep lengthening the pause.
bool announces_ours(const ServerMsg& message) {
  const auto* next = std::get_if<ServerMsg::Next>(&message.value);
  return next && next->id == kOperationId;
}

awaitable<SessionResult> run_in_span(Connection connection, ChangeSender change_tx, std::string_view workspace_id,
                                     const std::function<void()>& on_subscribed) {
  // Paces subscribing again when the server keeps ending the subscription with errors; reset
  // once it announces something for it.
  Backoff pause = kInitialBackoff;
  for (;;) {
    // A failed read ends the session, and so does a connection that the receiver found silent.
    auto message = co_await connection.receiver.recv();
    if (!message) co_return unexpected(std::move(message).error());
    if (announces_ours(*message)) pause = kInitialBackoff;
    auto outcome = co_await handle(std::move(*message), connection.sender, change_tx);
    if (outcome.kind == Outcome::Kind::end) co_return std::move(outcome.result);
    if (outcome.kind == Outcome::Kind::subscribe_again) {
      tracing::event(tracing::Level::Warn, tracing::kGqlSubTarget,
                     "subscription ended by an error message; subscribing again",
                     {{"retry_after_ms", backoff_millis(pause)}});
      // With pause p, the loop waits p before subscribing again. The following error then waits
      // next_backoff(p).
      co_await async::sleep_for(std::chrono::duration_cast<std::chrono::milliseconds>(pause));
      pause = next_backoff(pause);
      // Sends with the same operation id. A send failure ends the session.
      if (auto subscribed = co_await subscribe(connection.sender, workspace_id); !subscribed) {
        co_return unexpected(std::move(subscribed).error());
      }
      if (on_subscribed) on_subscribed();
    }
  }
}

// The query, operation name and id are fixed; only the workspace id varies. Variables that cannot
// be encoded end with a Json error before anything is sent.
awaitable<SessionResult> subscribe_in_span(SendHalf& sender, std::string_view workspace_id) {
  auto variables = variables_value(SubscriptionVariables{workspace_id});
  if (!variables) co_return unexpected(SubscriptionError{SubscriptionError::Json{variables.error().text()}});
  const ClientMsg message{ClientMsg::Subscribe{kOperationId, SubscribePayload{kSubscriptionQuery, kOperationName,
                                                                              std::move(*variables)}}};
  co_return co_await sender.send(message);
}

}  // namespace

// Not a coroutine itself: the view is held by subscribe_in_span's frame, so the caller's string
// must outlive the await.
awaitable<SessionResult> subscribe(SendHalf& sender, std::string_view workspace_id) {
  return tracing::in_span(tracing::span_in(tracing::kGqlSubTarget, "network:gql_sub.subscribe"),
                          subscribe_in_span(sender, workspace_id));
}

// Takes workspace_id by value so that the string lives in this coroutine's frame for as long as
// run_in_span holds a view of it.
awaitable<SessionResult> run(Connection connection, ChangeSender change_tx, std::string workspace_id,
                             std::function<void()> on_subscribed) {
  co_return co_await tracing::in_span(
      tracing::span_in(tracing::kGqlSubTarget, "network:gql_sub.run"),
      run_in_span(std::move(connection), std::move(change_tx), workspace_id, on_subscribed));
}

// Subscribing comes before the callback, so on_subscribed runs only after the subscribe message
// was sent. change_tx arrives by const reference and is copied, so run owns its own sender.
awaitable<SessionResult> subscription_session(Connection connection, std::string workspace_id,
                                              const ChangeSender& change_tx, std::function<void()> on_subscribed) {
  if (auto subscribed = co_await subscribe(connection.sender, workspace_id); !subscribed) {
    co_return unexpected(std::move(subscribed).error());
  }
  if (on_subscribed) on_subscribed();
  ChangeSender own_tx(change_tx);
  co_return co_await run(std::move(connection), std::move(own_tx), std::move(workspace_id), std::move(on_subscribed));
}

// An already set stop value returns at once, without waiting for a change.
awaitable<void> wait_for_stop(async::Watch::Receiver stop_rx) {
  while (!stop_rx.value()) {
    const bool changed = co_await stop_rx.changed();
    if (!changed) break;  // the sender is gone
  }
}

}  // namespace vorn::gql_sub
