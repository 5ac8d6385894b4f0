// The subscription supervisor: back-off arithmetic, the keeps-dying rule, and whole runs
// against the emulator (reconnection, the session-end hook, stopping, a gone consumer).
#include "gql_sub/supervisor.hpp"

#include <atomic>

#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "gql_sub/subscription_fixture.hpp"
#include "support/eventually.hpp"

namespace vorn::gql_sub {
namespace {

using namespace std::chrono_literals;
using testing::finishes;
using testing::kAuth;
using testing::SubscriptionFixture;
using vorn::testing::eventually;

struct BackoffCase {
  const char* name;
  Backoff in;
  Backoff out;
};

const BackoffCase kBackoffs[] = {
    {"doubles", 200ms, 400ms},
    {"below_the_cap", 2400ms, 4800ms},
    {"reaches_the_cap", 2500ms, 5s},
    {"stays_at_the_cap", 5s, 5s},
    {"saturates", Backoff::max(), 5s},
    {"zero", 0ms, 0ms},
};

class NextBackoff : public ::testing::TestWithParam<BackoffCase> {};

TEST_P(NextBackoff, DoublesUpToFiveSeconds) { EXPECT_EQ(next_backoff(GetParam().in), GetParam().out); }

INSTANTIATE_TEST_SUITE_P(Durations, NextBackoff, ::testing::ValuesIn(kBackoffs),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Backoff, ARunOfFailuresSleepsTheDocumentedSequence) {
  std::vector<std::uint64_t> sleeps;
  for (Backoff b = kInitialBackoff; sleeps.size() < 8; b = next_backoff(b)) sleeps.push_back(backoff_millis(b));
  EXPECT_EQ(sleeps, (std::vector<std::uint64_t>{200, 400, 800, 1600, 3200, 5000, 5000, 5000}));
  EXPECT_EQ(backoff_millis(Backoff(1999999)), 1u);  // the remainder is dropped
}

struct DyingCase {
  const char* name;
  std::optional<Clock::duration> previous_before;  // how long before `now` the last session ended
  bool dies;
};

const DyingCase kDying[] = {
    {"first_session_end", std::nullopt, false},
    {"just_under_a_second", 999ms, true},
    {"nine_tenths", 900ms, true},
    {"exactly_a_second", 1s, false},
    {"much_later", 10s, false},
    {"clock_reads_earlier", -2s, true},
};

class KeepsDying : public ::testing::TestWithParam<DyingCase> {};

TEST_P(KeepsDying, OnlyWithinOneWholeSecondOfThePreviousEnd) {
  const Clock::time_point now = Clock::now();
  std::optional<Clock::time_point> previous;
  if (GetParam().previous_before) previous = now - *GetParam().previous_before;
  EXPECT_EQ(keeps_dying(previous, now), GetParam().dies);
}

INSTANTIATE_TEST_SUITE_P(Gaps, KeepsDying, ::testing::ValuesIn(kDying),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(KeepsDyingExit, PrintsThreeEmptyLinesAndTheMessageThenExitsWithOne) {
  EXPECT_EXIT(exit_keeps_dying(), ::testing::ExitedWithCode(1), "^\n\n\n\\[!!!\\] WebSocket poller keeps dying\n$");
}

class Supervisor : public SubscriptionFixture {
 protected:
  // Starts the supervisor with a clock that moves 10 s per reading unless `clock` is given.
  void start(std::function<Clock::time_point()> clock = {}, std::string authorization = kAuth,
             std::chrono::milliseconds connect_limit = kConnectLimit,
             std::chrono::milliseconds silence_limit = kSilenceLimit) {
    auto [stop, stop_rx] = async::Watch::create(false);
    stop_tx.emplace(std::move(stop));
    auto [tx, rx] = ChangeChannel::create(kChangeChannelCapacity);
    change_rx.emplace(std::move(rx));
    SupervisorSeams seams;
    seams.now = clock ? std::move(clock) : [this] { return Clock::time_point() + 10s * ++clock_reads; };
    seams.on_keeps_dying = [this] { dying_at_hook.push_back(hooks.load()); };
    seams.connect_limit = connect_limit;
    seams.connect.silence_limit = silence_limit;
    done = tracing::spawn(runtime.executor(),
                          zarnik_data(emulator->ws_url(), std::move(authorization), "42", std::move(tx),
                                      [this] { ++hooks; }, [this] { ++subscribed; },
                                      std::move(stop_rx), std::move(seams)),
                          boost::asio::use_future);
  }

  void stop() { stop_tx.reset(); }

  std::vector<std::string> warnings(std::string_view message) const {
    std::vector<std::string> out;
    for (const auto& e : capture->events_with_message(message)) {
      EXPECT_EQ(e.level, tracing::Level::Warn);
      EXPECT_EQ(e.target, "vorn_fuse::gql_sub");
      const auto* error = tracing::find_field(e, "error");
      out.push_back(error ? std::get<std::string>(*error) : "");
    }
    return out;
  }

  std::optional<async::Watch::Sender> stop_tx;
  std::optional<ChangeReceiver> change_rx;
  std::future<void> done;
  std::atomic<int> hooks{0};
  std::atomic<int> subscribed{0};
  std::atomic<int> clock_reads{0};
  std::vector<int> dying_at_hook;
};

TEST_F(Supervisor, ReconnectsAtOnceAfterEverySessionEndAndCallsTheHookEachTime) {
  ::testing::internal::CaptureStderr();
  start();
  ASSERT_TRUE(emulator->wait_for_subscribes(1));
  emulator->drop_subscriptions();
  ASSERT_TRUE(emulator->wait_for_subscribes(2));
  emulator->complete_subscriptions();
  ASSERT_TRUE(emulator->wait_for_subscribes(3));
  emulator->close_subscriptions();
  ASSERT_TRUE(emulator->wait_for_subscribes(4));
  stop();
  ASSERT_TRUE(finishes(done));
  const std::string printed = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(hooks, 4);  // three ends, and the stop
  EXPECT_EQ(subscribed, 4);  // once in every session
  EXPECT_TRUE(dying_at_hook.empty());
  EXPECT_EQ(emulator->subscription_upgrades(), 4u);
  auto crashed = warnings("ZarnikData subscription crashed");
  ASSERT_EQ(crashed.size(), 2u);
  EXPECT_TRUE(crashed[0].starts_with("websocket error: ")) << crashed[0];
  EXPECT_EQ(crashed[1], "websocket disconnected");
  EXPECT_EQ(warnings("ZarnikData subscription completed; reconnecting").size(), 1u);
  EXPECT_TRUE(warnings("ZarnikData subscription connect failed").empty());
  EXPECT_NE(printed.find("ZarnikData subscription crashed: websocket error: "), std::string::npos) << printed;
  EXPECT_NE(printed.find("ZarnikData subscription completed; reconnecting\n"), std::string::npos);
  EXPECT_NE(printed.find("ZarnikData subscription crashed: websocket disconnected\n"), std::string::npos);

  auto span = capture->span_named("subscription:zarnik_data");
  ASSERT_TRUE(span);
  EXPECT_EQ(*tracing::find_field(*span, "url"), tracing::FieldValue(emulator->ws_url()));
  EXPECT_EQ(*tracing::find_field(*span, "workspace_id"), tracing::FieldValue(std::string("42")));
}

TEST_F(Supervisor, FailedAttemptsBackOffAndAConnectionResetsTheBackOff) {
  emulator::SubscriptionHandshake refuse;
  refuse.refuse_status = 401;
  emulator->set_subscription_handshake(refuse);
  ::testing::internal::CaptureStderr();
  start();
  const auto failures = [&] { return capture->events_with_message("ZarnikData subscription connect failed").size(); };
  ASSERT_TRUE(eventually([&] { return failures() >= 3; }));
  emulator->set_subscription_handshake({});
  ASSERT_TRUE(emulator->wait_for_subscribes(1));
  emulator->set_subscription_handshake(refuse);
  emulator->drop_subscriptions();
  ASSERT_TRUE(eventually([&] { return failures() >= 5; }));
  stop();  // during a back-off sleep: ends at once, without the hook
  ASSERT_TRUE(finishes(done));
  const std::string printed = ::testing::internal::GetCapturedStderr();

  std::vector<std::uint64_t> backoffs;
  for (const auto& e : capture->events_with_message("ZarnikData subscription connect failed")) {
    backoffs.push_back(std::get<std::uint64_t>(*tracing::find_field(e, "reconnect_backoff_ms")));
    EXPECT_EQ(std::get<std::string>(*tracing::find_field(e, "error")),
              "handshake rejected: websocket upgrade rejected with status 401 Unauthorized");
  }
  ASSERT_GE(backoffs.size(), 5u);
  EXPECT_EQ(std::vector<std::uint64_t>(backoffs.begin(), backoffs.begin() + 5),
            (std::vector<std::uint64_t>{200, 400, 800, 200, 400}));
  EXPECT_EQ(hooks, 1);  // the dropped session only
  EXPECT_EQ(subscribed, 1);  // failed attempts never subscribe
  EXPECT_NE(printed.find("ZarnikData subscription connect failed: handshake rejected: websocket upgrade rejected "
                         "with status 401 Unauthorized\n"),
            std::string::npos);
}

// A request that cannot be built is a failed attempt like any other: reported, backed off and
// tried again, never the end of the task.
TEST_F(Supervisor, AnOversizedTokenIsAFailedAttemptThatIsRetried) {
  ::testing::internal::CaptureStderr();
  start({}, "Zarnik-SDK-Token " + std::string(65'600, 'k'));
  const auto failures = [&] { return capture->events_with_message("ZarnikData subscription connect failed").size(); };
  ASSERT_TRUE(eventually([&] { return failures() >= 2; }));
  stop();
  ASSERT_TRUE(finishes(done));
  done.get();  // the task ended normally
  const std::string printed = ::testing::internal::GetCapturedStderr();

  const std::string error =
      "protocol error: failed to build websocket request: value of header Authorization too long (65617 bytes, at "
      "most 65533)";
  const auto events = capture->events_with_message("ZarnikData subscription connect failed");
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(std::get<std::string>(*tracing::find_field(events[0], "error")), error);
  EXPECT_EQ(std::get<std::uint64_t>(*tracing::find_field(events[0], "reconnect_backoff_ms")), 200u);
  EXPECT_EQ(std::get<std::uint64_t>(*tracing::find_field(events[1], "reconnect_backoff_ms")), 400u);
  EXPECT_TRUE(printed.starts_with("ZarnikData subscription connect failed: " + error + "\n")) << printed.substr(0, 300);
  EXPECT_EQ(printed.find(std::string(100, 'k')), std::string::npos) << "the token was printed";
  EXPECT_EQ(emulator->requests().size(), 0u);
  EXPECT_EQ(hooks, 0);
}

// A server that takes the connection and never acknowledges it: each attempt ends at the time
// limit as a failed one, and a later server that answers is reached.
TEST_F(Supervisor, AnAttemptThatGetsNoAcknowledgementFailsAtTheLimitAndIsRetried) {
  emulator::SubscriptionHandshake silent;
  silent.send_ack = false;
  emulator->set_subscription_handshake(silent);
  ::testing::internal::CaptureStderr();
  start({}, kAuth, std::chrono::milliseconds(50));
  const auto failures = [&] { return capture->events_with_message("ZarnikData subscription connect failed").size(); };
  ASSERT_TRUE(eventually([&] { return failures() >= 2; }));
  emulator->set_subscription_handshake({});
  ASSERT_TRUE(emulator->wait_for_subscribes(1));
  stop();
  ASSERT_TRUE(finishes(done));
  const std::string printed = ::testing::internal::GetCapturedStderr();

  const auto events = capture->events_with_message("ZarnikData subscription connect failed");
  EXPECT_EQ(std::get<std::string>(*tracing::find_field(events[0], "error")),
            "websocket error: connection attempt timed out after 50 ms");
  EXPECT_EQ(std::get<std::uint64_t>(*tracing::find_field(events[1], "reconnect_backoff_ms")), 400u);
  EXPECT_NE(printed.find("ZarnikData subscription connect failed: websocket error: connection attempt timed out "
                         "after 50 ms\n"),
            std::string::npos)
      << printed;
  EXPECT_GE(emulator->subscription_upgrades(), 3u);
  EXPECT_EQ(hooks, 1);  // the stopped session only
}

// A stop while the server holds back its acknowledgement ends the task at once: no session
// ran, so no hook and no message.
TEST_F(Supervisor, AStopWhileConnectingEndsWithoutTheHook) {
  emulator::SubscriptionHandshake silent;
  silent.send_ack = false;
  emulator->set_subscription_handshake(silent);
  start({}, kAuth, std::chrono::hours(1));
  ASSERT_TRUE(emulator->wait_for_subscription_client_messages(1));  // connection_init
  stop();
  ASSERT_TRUE(finishes(done));
  EXPECT_EQ(hooks, 0);
  EXPECT_TRUE(warnings("ZarnikData subscription connect failed").empty());
  EXPECT_TRUE(eventually([&] { return emulator->open_connections() == 0; }));
}

TEST_F(Supervisor, AStopDuringASessionCallsTheHookAndEndsWithoutAMessage) {
  start();
  ASSERT_TRUE(emulator->wait_for_subscribes(1));
  stop();
  ASSERT_TRUE(finishes(done));
  EXPECT_EQ(hooks, 1);
  EXPECT_TRUE(warnings("ZarnikData subscription crashed").empty());
  EXPECT_TRUE(warnings("ZarnikData subscription completed; reconnecting").empty());
  EXPECT_TRUE(client_messages_of_type("complete").empty());
  EXPECT_TRUE(eventually([&] { return emulator->open_connections() == 0; }));
}

TEST_F(Supervisor, AGoneConsumerEndsTheSupervisorQuietlyWithoutReconnecting) {
  start();
  ASSERT_TRUE(emulator->wait_for_subscribes(1));
  change_rx.reset();
  emulator->push_node_change({"1"});
  ASSERT_TRUE(finishes(done));  // no stop needed
  EXPECT_EQ(hooks, 1);
  EXPECT_TRUE(warnings("ZarnikData subscription crashed").empty());
  EXPECT_EQ(emulator->subscription_upgrades(), 1u);
}

// A connection that goes silent without closing, as after a NAT or firewall drop: the server
// neither reads nor answers. The session takes it as lost, the hook runs, and a new connection
// follows that hears the changes made since.
TEST_F(Supervisor, ASilentConnectionIsTakenAsLostAndReplaced) {
  ::testing::internal::CaptureStderr();
  start({}, kAuth, kConnectLimit, 200ms);
  ASSERT_TRUE(emulator->wait_for_subscribes(1));
  emulator->freeze_subscriptions();
  emulator->push_node_change({"7"});  // lost with the silent connection
  const bool replaced = emulator->wait_for_subscribes(2);
  const std::string printed = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(replaced) << "the silent connection was never given up";
  EXPECT_EQ(hooks, 1);
  EXPECT_EQ(warnings("ZarnikData subscription crashed"),
            std::vector<std::string>{"websocket error: connection silent, a ping went unanswered"});
  EXPECT_NE(printed.find("ZarnikData subscription crashed: websocket error: connection silent"), std::string::npos)
      << printed;
  emulator->push_node_change({"8"});
  auto heard = runtime.run(change_rx->recv());
  ASSERT_TRUE(heard);
  EXPECT_EQ(std::get<ChangeEvent::NodeChange>(heard->value).result.consoleVornNode->rowIds,
            std::vector<std::string>{"8"});
  stop();
  ASSERT_TRUE(finishes(done));
  EXPECT_EQ(emulator->subscription_upgrades(), 2u);
}

// A server that answers the pings keeps its connection however long nothing is announced.
TEST_F(Supervisor, AnIdleConnectionWhosePingsAreAnsweredIsKept) {
  // Long enough that a busy machine answers every ping well within it.
  start({}, kAuth, kConnectLimit, 1s);
  ASSERT_TRUE(emulator->wait_for_subscribes(1));
  // Each ping follows half a limit of silence: four span two limits.
  ASSERT_TRUE(emulator->wait_for_subscription_pings(4));
  emulator->push_node_change({"5"});
  auto heard = runtime.run(change_rx->recv());
  ASSERT_TRUE(heard);
  EXPECT_EQ(std::get<ChangeEvent::NodeChange>(heard->value).result.consoleVornNode->rowIds,
            std::vector<std::string>{"5"});
  EXPECT_EQ(hooks, 0);
  EXPECT_TRUE(warnings("ZarnikData subscription crashed").empty());
  EXPECT_EQ(emulator->subscription_upgrades(), 1u);
  stop();
  ASSERT_TRUE(finishes(done));
}

// While the change channel is full the session does not read, so it cannot hear a pong either.
// That is no sign of a dead connection: once the consumer catches up, every change is there,
// on the same connection.
TEST_F(Supervisor, ASessionHeldBackByAFullChannelKeepsItsConnection) {
  constexpr auto limit = 1s;
  start({}, kAuth, kConnectLimit, limit);
  ASSERT_TRUE(emulator->wait_for_subscribes(1));
  constexpr int kChanges = 200;
  for (int i = 0; i < kChanges; ++i) emulator->push_node_change({std::to_string(i)});
  // The acknowledgement, a full channel, and the one the session holds.
  ASSERT_TRUE(eventually([&] {
    return capture->events_with_message("subscription message received").size() >= kChangeChannelCapacity + 2;
  }));

  // A clock: a second, healthy connection, whose pings each follow half a limit of silence.
  ConnectSettings settings;
  settings.silence_limit = limit;
  auto other = runtime.run(connect(emulator->ws_url(), kAuth, settings));
  ASSERT_TRUE(other);
  auto drain = [](RecvHalf receiver) -> boost::asio::awaitable<void> {
    while (co_await receiver.recv()) {
    }
  };
  tracing::spawn_detached(boost::asio::make_strand(runtime.executor()), drain(std::move(other->receiver)));
  ASSERT_TRUE(emulator->wait_for_subscription_pings(4));  // two limits

  for (int i = 0; i < kChanges; ++i) {
    auto next = tracing::spawn(runtime.executor(), change_rx->recv(), boost::asio::use_future);
    if (!finishes(next)) {
      // The pending read ends with the channel, before the fixture goes.
      stop();
      (void)finishes(done);
      (void)finishes(next);
      FAIL() << "change " << i << " never came";
    }
    auto heard = next.get();
    ASSERT_TRUE(heard) << i;
    EXPECT_EQ(std::get<ChangeEvent::NodeChange>(heard->value).result.consoleVornNode->rowIds,
              std::vector<std::string>{std::to_string(i)});
  }
  EXPECT_EQ(hooks, 0);
  EXPECT_TRUE(warnings("ZarnikData subscription crashed").empty());
  EXPECT_EQ(emulator->subscription_upgrades(), 2u);  // the session's and the clock's
  stop();
  ASSERT_TRUE(finishes(done));
}

TEST_F(Supervisor, TheChangeChannelClosesWhenTheSupervisorEnds) {
  start();
  ASSERT_TRUE(emulator->wait_for_subscribes(1));
  emulator->push_node_change({"3"});
  auto first = runtime.run(change_rx->recv());
  ASSERT_TRUE(first);
  stop();
  ASSERT_TRUE(finishes(done));
  EXPECT_FALSE(runtime.run(change_rx->recv()));
}

TEST_F(Supervisor, SessionsEndingWithinASecondEndTheProcessAfterTheHook) {
  // Session ends read the clock at 0 s, 0.9 s and 5 s.
  const Clock::duration readings[] = {0ms, 900ms, 5s};
  start([&] { return Clock::time_point() + 1h + readings[std::min(clock_reads++, 2)]; });
  ASSERT_TRUE(emulator->wait_for_subscribes(1));
  emulator->drop_subscriptions();
  ASSERT_TRUE(emulator->wait_for_subscribes(2));
  emulator->drop_subscriptions();
  ASSERT_TRUE(emulator->wait_for_subscribes(3));
  emulator->drop_subscriptions();
  ASSERT_TRUE(emulator->wait_for_subscribes(4));
  stop();
  ASSERT_TRUE(finishes(done));
  // Only the second end came too soon; the process would have ended after its hook.
  EXPECT_EQ(dying_at_hook, std::vector<int>{2});
}

}  // namespace
}  // namespace vorn::gql_sub
