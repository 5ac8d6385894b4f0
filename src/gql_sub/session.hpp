// One subscription session: the life of a connection after its handshake. It subscribes to the
// workspace's node changes and forwards what the server reports as ChangeEvent items to the
// change channel, until the server completes the subscription or something fails.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/channel.hpp"
#include "base/expected.hpp"
#include "async/watch.hpp"
#include "gql_sub/connection.hpp"
#include "gql_sub/subscription_error.hpp"
#include "gql_sub/wire_messages.hpp"

namespace vorn::gql_sub {

// The item of the change channel.
struct ChangeEvent {
  struct NodeChange {
    ZarnikDataSubscriptionResult result;
  };
  // The errors of a next message (never empty) or the whole payload of an error message.
  struct GraphqlErrors {
    std::vector<GqlErrorPayload> errors;
  };
  std::variant<NodeChange, GraphqlErrors> value;
};

// Capacity 128: a full channel holds the session's reading back.
using ChangeChannel = async::Channel<ChangeEvent>;
using ChangeSender = ChangeChannel::Sender;
using ChangeReceiver = ChangeChannel::Receiver;
inline constexpr std::size_t kChangeChannelCapacity = 128;

inline constexpr std::string_view kOperationId = "node_subscription";
inline constexpr std::string_view kOperationName = "ZarnikData";
inline constexpr std::string_view kSubscriptionQuery =
    "subscription ZarnikData($workspaceId: String!) {\n"
    "  consoleVornNode(workspaceId: $workspaceId) {\n"
    "    table\n"
    "    rowIds\n"
    "  }\n"
    "}";

using SessionResult = Expected<void, SubscriptionError>;

// Sends the subscribe message for the workspace. Span "network:gql_sub.subscribe".
boost::asio::awaitable<SessionResult> subscribe(SendHalf& sender, std::string_view workspace_id);

// Reads server messages until a complete for our operation (success) or a failure. An error
// message for our operation ends it on the server's side: after a pause (200 ms, doubling up to
// 5 s while the errors go on) the subscription is asked for again on the same connection, and
// `on_subscribed` (when given) is called. Span "network:gql_sub.run".
boost::asio::awaitable<SessionResult> run(Connection connection, ChangeSender change_tx, std::string workspace_id,
                                          std::function<void()> on_subscribed = {});

// subscribe, then run with a copy of `change_tx`, which must outlive the session. Once the
// subscribe message is out, `on_subscribed` (when given) is called before the first read.
boost::asio::awaitable<SessionResult> subscription_session(Connection connection, std::string workspace_id,
                                                           const ChangeSender& change_tx,
                                                           std::function<void()> on_subscribed = {});

// Completes once the stop flag is true or the stop sender is gone.
boost::asio::awaitable<void> wait_for_stop(async::Watch::Receiver stop_rx);

}  // namespace vorn::gql_sub
