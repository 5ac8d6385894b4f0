// One subscription session against the emulator: the subscribe message, what each server
// message turns into on the change channel, and how the session ends.
#include "gql_sub/session.hpp"

#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "gql_sub/subscription_fixture.hpp"

namespace vorn::gql_sub {
namespace {

using testing::finishes;
using testing::kAuth;
using testing::SubscriptionFixture;

// A channel item as one comparable line.
std::string describe(const ChangeEvent& e) {
  // An errors item becomes its error count, for example "errors:2". Otherwise std::get requires
  // the item to hold a node change and throws std::bad_variant_access if it holds anything else.
  if (auto* errors = std::get_if<ChangeEvent::GraphqlErrors>(&e.value)) {
    return "errors:" + std::to_string(errors->errors.size());
  }
  const auto& node = std::get<ChangeEvent::NodeChange>(e.value).result.consoleVornNode;
  // A payload whose data lacks consoleVornNode, such as {"data":{}}, gives this line, as the
  // empty_data case expects.
  if (!node) return "change:absent";
  // Each row id is followed by ';'. Table "t" with rowIds ["5"] gives "change:t=5;", and missing
  // rowIds give just "change:t=".
  std::string out = "change:" + node->table + "=";
  for (const auto& id : node->rowIds.value_or(std::vector<std::string>{})) out += id + ";";
  return out;
}

class Session : public SubscriptionFixture {
 protected:
  // Connects, runs a session in the background and waits until it has subscribed.
  void start() {
    // The connect coroutine runs to completion on the test runtime. A failed ASSERT here returns
    // from start() only, so each caller's later steps still run.
    auto connection = runtime.run(connect(emulator->ws_url(), kAuth));
    ASSERT_TRUE(connection) << connection.error().display();
    // The sender is kept in a fixture member because the session is handed a reference to it
    // rather than ownership.
    auto [tx, rx] = ChangeChannel::create(kChangeChannelCapacity);
    change_tx.emplace(std::move(tx));
    change_rx.emplace(std::move(rx));
    // "42" is the workspace id, which reappears as variables.workspaceId in the subscribe message.
    // use_future turns the session's result into the std::future that outcome() waits on.
    session = tracing::spawn(runtime.executor(), subscription_session(std::move(*connection), "42", *change_tx),
                             boost::asio::use_future);
    // Waiting for the first subscribe ensures messages pushed afterwards reach a session that is
    // already reading its subscription.
    ASSERT_TRUE(emulator->wait_for_subscribes(1));
  }

  // The session's result as its display text ("ok" for success).
  std::string outcome() {
    // finishes waits at most 60 seconds for the session to end.
    EXPECT_TRUE(finishes(session));
    auto result = session.get();
    change_tx.reset();  // the channel ends once the session's copy is gone too
    return result ? "ok" : result.error().display();
  }

  // Call only after outcome(): recv yields an empty result only once every sender is gone, so
  // draining earlier would wait for items that never come.
  std::vector<std::string> drain() {
    std::vector<std::string> out;
    while (auto item = runtime.run(change_rx->recv())) out.push_back(describe(*item));
    return out;
  }

  // Outlives the session, which borrows it.
  std::optional<ChangeSender> change_tx;
  std::optional<ChangeReceiver> change_rx;
  std::future<SessionResult> session;
};

// The subscribe message must match byte for byte, including the fixed operation id
// node_subscription and the workspace id given in start().
TEST_F(Session, SubscribesWithTheOperationForTheWorkspace) {
  start();
  EXPECT_EQ(client_messages_of_type("subscribe"),
            std::vector<std::string>{
                R"({"type":"subscribe","id":"node_subscription","payload":{"query":"subscription ZarnikData($workspaceId: String!) {\n  consoleVornNode(workspaceId: $workspaceId) {\n    table\n    rowIds\n  }\n}","operation_name":"ZarnikData","variables":{"workspaceId":"42"}}})"});
  // Completing the subscription from the server side is what lets the session end with success.
  emulator->complete_subscriptions();
  EXPECT_EQ(outcome(), "ok");
  EXPECT_TRUE(capture->span_named("network:gql_sub.subscribe"));
}

// One scripted server conversation. outcome is compared as a prefix of the result and stderr_line
// as a substring of what the session printed.
struct MessageCase {
  const char* name;
  std::vector<std::string> messages;  // sent in order after the subscription
  std::vector<std::string> events;    // what reaches the channel
  const char* outcome;                // the session's result
  const char* stderr_line = "";       // a line it prints, if any
};

// Ends the subscription for the session's own id, which is how most cases reach "ok".
const char* const kComplete = R"({"type":"complete","id":"node_subscription"})";

// Among the cases: errors are forwarded before the data decode is tried, so
// "unreadable_data_after_errors" yields "errors:1" and then fails. Messages for other ids are
// skipped. An error message with an empty list still yields "errors:0", and the session reads on.
// Nothing after complete is forwarded.
const MessageCase kMessages[] = {
    {"errors_then_data",
     {R"({"type":"next","id":"node_subscription","payload":{"data":{"consoleVornNode":{"table":"t","rowIds":["5"]}},"errors":[{"message":"a"},{"message":"b"}]}})",
      kComplete},
     {"errors:2", "change:t=5;"},
     "ok",
     "subscription payload for node_subscription included 2 GraphQL error(s)\n"},
    {"errors_without_data",
     {R"({"type":"next","id":"node_subscription","payload":{"errors":[{"message":"a"}]}})", kComplete},
     {"errors:1"},
     "ok",
     "subscription payload for node_subscription included 1 GraphQL error(s)\n"},
    {"null_data",
     {R"({"type":"next","id":"node_subscription","payload":{"data":null}})", kComplete},
     {},
     "ok",
     "ignoring next payload for node_subscription without data\n"},
    {"empty_data", {R"({"type":"next","id":"node_subscription","payload":{"data":{}}})", kComplete}, {"change:absent"}, "ok"},
    {"unreadable_data_after_errors",
     {R"({"type":"next","id":"node_subscription","payload":{"data":5,"errors":[{"message":"a"}]}})"},
     {"errors:1"},
     "json error: invalid type: integer `5`, expected struct ZarnikDataSubscriptionResult"},
    {"other_ids_are_ignored",
     {R"({"type":"next","id":"other","payload":{"data":{}}})", R"({"type":"error","id":"other","payload":[]})",
      R"({"type":"complete","id":"other"})", kComplete},
     {},
     "ok",
     "ignoring next payload for unknown operation id other\n"},
    {"empty_error_list_goes_on",
     {R"({"type":"error","id":"node_subscription","payload":[]})", R"({"type":"next","id":"node_subscription","payload":{"data":{}}})", kComplete},
     {"errors:0", "change:absent"},
     "ok"},
    {"complete_ends_at_once", {kComplete, R"({"type":"next","id":"node_subscription","payload":{"data":{}}})"}, {}, "ok"},
    {"ack_and_pong_ignored", {R"({"type":"connection_ack"})", R"({"type":"pong"})", kComplete}, {}, "ok"},
    {"invalid_json", {"[1"}, {}, "json error: ", ""},
};

// The session fixture is combined with a MessageCase parameter, so each table row runs with its
// own emulator.
class SessionMessages : public Session, public ::testing::WithParamInterface<MessageCase> {};

// Stderr is captured only after start(), so only lines printed while the scripted messages are
// handled are checked.
TEST_P(SessionMessages, ForwardsWhatTheServerReports) {
  start();
  ::testing::internal::CaptureStderr();
  // Messages go out in table order, which matters for cases such as complete_ends_at_once.
  for (const auto& m : GetParam().messages) emulator->push_subscription_message(m);
  const std::string result = outcome();
  const std::string printed = ::testing::internal::GetCapturedStderr();
  // A prefix match is used because error texts such as "json error: " carry details after the
  // prefix.
  EXPECT_TRUE(result.starts_with(GetParam().outcome)) << result;
  EXPECT_NE(printed.find(GetParam().stderr_line), std::string::npos) << printed;
  // The channel is drained last, after outcome() has released the fixture's sender.
  EXPECT_EQ(drain(), GetParam().events);
}

INSTANTIATE_TEST_SUITE_P(Server, SessionMessages, ::testing::ValuesIn(kMessages),
                         [](const auto& info) { return std::string(info.param.name); });

// A ping that carries a payload must be answered by a pong without one, and the session must go on
// reading.
TEST_F(Session, AnswersAPingWithABarePongAndReadsOn) {
  start();
  emulator->push_subscription_message(R"({"type":"ping","payload":{"x":1}})");
  // The change that follows the ping arrives only if the session kept reading after answering it.
  // Its table shows as vorn_node.
  emulator->push_node_change({"9"});
  auto first = runtime.run(change_rx->recv());
  ASSERT_TRUE(first);
  EXPECT_EQ(describe(*first), "change:vorn_node=9;");
  ASSERT_TRUE(emulator->wait_for_subscription_client_messages(3));  // init, subscribe, pong
  EXPECT_EQ(client_messages_of_type("pong"), std::vector<std::string>{R"({"type":"pong"})"});
  emulator->complete_subscriptions();
  EXPECT_EQ(outcome(), "ok");
}

// A next message for another operation, `size` bytes long in all: the session prints a line
// for it and reads on.
std::string padded_message(std::size_t size) {
  // The result is exactly `size` bytes long, so size must be at least head.size() + tail.size().
  // For example, a 16 MiB size yields a 16 MiB message of 'p' padding.
  const std::string head = R"({"type":"next","id":"other","payload":{"data":{"pad":")";
  const std::string tail = R"("}}})";
  return head + std::string(size - head.size() - tail.size(), 'p') + tail;
}

constexpr std::size_t kMiB = 1024 * 1024;

// message_bytes is the whole message length, and frame_bytes is handed to the emulator as the
// frame size to send it in.
struct SizeCase {
  const char* name;
  std::size_t message_bytes;
  std::size_t frame_bytes;
  const char* outcome;
};

// Together the cases pin a 16 MiB frame limit and a separate 64 MiB message limit. For example, 40
// MiB sent in 1 MiB frames passes because no single frame and not the whole message is over its
// limit.
const SizeCase kSizes[] = {
    {"frame_at_the_limit", 16 * kMiB, 16 * kMiB, "ok"},
    {"frame_over_the_limit", 16 * kMiB + 1, 16 * kMiB + 1,
     "websocket error: The WebSocket frame exceeded the locally configured limit"},
    {"message_of_many_frames_over_the_frame_limit", 40 * kMiB, kMiB, "ok"},
    {"message_over_the_limit", 64 * kMiB + 1, kMiB,
     "websocket error: The WebSocket message exceeded the locally configured limit"},
};

class SessionSizeLimits : public Session, public ::testing::WithParamInterface<SizeCase> {};

// The server completes the subscription after the large message: a session that takes the
// message in ends well, one that refuses it fails with the limit it broke.
TEST_P(SessionSizeLimits, FramesAndMessagesAreBoundedSeparately) {
  const auto& c = GetParam();
  start();
  ::testing::internal::CaptureStderr();
  // Stderr is captured to swallow the "unknown operation id other" line that an accepted padded
  // message produces.
  emulator->push_subscription_message(padded_message(c.message_bytes), false, c.frame_bytes);
  // A session that refused the large message has already failed, so this completion never reaches
  // it.
  emulator->complete_subscriptions();
  const std::string result = outcome();
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(result, c.outcome);
}

INSTANTIATE_TEST_SUITE_P(Server, SessionSizeLimits, ::testing::ValuesIn(kSizes),
                         [](const auto& info) { return std::string(info.param.name); });

// end acts on the emulator to finish the connection in one particular way.
struct EndCase {
  const char* name;
  std::function<void(emulator::Emulator&)> end;
  const char* outcome;
};

// A close frame gives exactly "websocket disconnected", while a dropped connection only fixes the
// "websocket error: " prefix.
const EndCase kEnds[] = {
    {"close_frame", [](auto& e) { e.close_subscriptions(); }, "websocket disconnected"},
    {"dropped", [](auto& e) { e.drop_subscriptions(); }, "websocket error: "},
};

class SessionEnd : public Session, public ::testing::WithParamInterface<EndCase> {};

TEST_P(SessionEnd, ReportsHowTheConnectionEnded) {
  start();
  GetParam().end(*emulator);
  const std::string result = outcome();
  EXPECT_TRUE(result.starts_with(GetParam().outcome)) << result;
}

INSTANTIATE_TEST_SUITE_P(Server, SessionEnd, ::testing::ValuesIn(kEnds),
                         [](const auto& info) { return std::string(info.param.name); });

// An error message ends the subscription on the server's side. The session asks for it again on
// the same connection, pausing longer while the errors go on and starting afresh once the
// subscription announces something.
TEST_F(Session, AnErrorThatEndsTheSubscriptionIsFollowedByAnotherSubscribe) {
  start();
  ::testing::internal::CaptureStderr();
  // Each error message yields one "errors:1" item on the channel before the session sends a new
  // subscribe.
  emulator->end_subscriptions_with_errors({"first"});
  ASSERT_TRUE(emulator->wait_for_subscribes(2));
  emulator->end_subscriptions_with_errors({"second"});
  ASSERT_TRUE(emulator->wait_for_subscribes(3));
  emulator->push_node_change({"7"});
  emulator->end_subscriptions_with_errors({"third"});
  ASSERT_TRUE(emulator->wait_for_subscribes(4));
  emulator->complete_subscriptions();
  EXPECT_EQ(outcome(), "ok");
  ::testing::internal::GetCapturedStderr();

  // The errors and the change appear on the channel in the order the server sent them.
  EXPECT_EQ(drain(), (std::vector<std::string>{"errors:1", "errors:1", "change:vorn_node=7;", "errors:1"}));
  const auto subscribes = client_messages_of_type("subscribe");
  ASSERT_EQ(subscribes.size(), 4u);
  EXPECT_EQ(std::set<std::string>(subscribes.begin(), subscribes.end()).size(), 1u);  // the same request each time
  std::vector<std::uint64_t> pauses;
  // Each resubscription logs its pause in the retry_after_ms field.
  for (const auto& e : capture->events_with_message("subscription ended by an error message; subscribing again")) {
    pauses.push_back(std::get<std::uint64_t>(*tracing::find_field(e, "retry_after_ms")));
  }
  // The pause doubles from 200 to 400 while errors follow each other, then falls back to 200
  // because the change at 229 came in between.
  EXPECT_EQ(pauses, (std::vector<std::uint64_t>{200, 400, 200}));
  // A single upgrade proves all four subscribes used the same connection.
  EXPECT_EQ(emulator->subscription_upgrades(), 1u);
}

TEST_F(Session, AGoneConsumerEndsTheSessionAtItsFirstChangeOnly) {
  start();
  // With the receiver gone, a send on the channel fails.
  change_rx.reset();
  // The ping, the other id and the null data all need no send on the channel, so the session reads
  // past them. Only the node change ends it.
  emulator->push_subscription_message(R"({"type":"ping"})");
  emulator->push_subscription_message(R"({"type":"next","id":"other","payload":{"data":{}}})");
  emulator->push_subscription_message(R"({"type":"next","id":"node_subscription","payload":{"data":null}})");
  emulator->push_node_change({"1"});
  EXPECT_EQ(outcome(), "subscription consumer dropped");
  ASSERT_TRUE(emulator->wait_for_subscription_client_messages(3));  // init, subscribe, pong
  // Exactly one pong shows the ping was answered before the session ended.
  EXPECT_EQ(client_messages_of_type("pong").size(), 1u);
}

TEST(WaitForStop, CompletesOnTheFlagOrWhenTheSenderGoes) {
  vorn::testing::TestRuntime runtime;
  struct Case {
    const char* name;
    std::function<void(std::optional<async::Watch::Sender>&)> stop;
  };
  const Case cases[] = {
      {"flag", [](auto& tx) { tx->send(true); }},
      {"sender_gone", [](auto& tx) { tx.reset(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = async::Watch::create(false);
    // The sender is held in an optional so the sender_gone case can destroy it through reset().
    std::optional<async::Watch::Sender> sender(std::move(tx));
    auto waiting = tracing::spawn(runtime.executor(), wait_for_stop(rx), boost::asio::use_future);
    sender->send(false);  // a change that is not a stop
    // A zero-length wait checks whether the future is ready without blocking, so this checks that
    // a false value has not stopped it.
    EXPECT_NE(waiting.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    c.stop(sender);
    EXPECT_TRUE(finishes(waiting));
  }
}

}  // namespace
}  // namespace vorn::gql_sub
