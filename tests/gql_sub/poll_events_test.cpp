// The change consumer over a node cache filled from the emulator: what it hands to the core,
// error lists, items queued at close, and the slot clearing at a session end. Which paths a
// change refreshes is the core's (tests/fs/remote_changes_test.cpp).
#include "main/poll_events.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "fs/cache_refresh.hpp"
#include "fs/operations.hpp"
#include "gql_sub/subscription_fixture.hpp"
#include "gql_sub/supervisor.hpp"
#include "rest/remote_services.hpp"
#include "support/eventually.hpp"

namespace vorn::main {
namespace {

using gql_sub::ChangeEvent;
using gql_sub::testing::finishes;
using gql_sub::testing::kAuth;
using namespace std::chrono_literals;

class Consumer : public gql_sub::testing::SubscriptionFixture {
 protected:
  void SetUp() override {
    SubscriptionFixture::SetUp();
    ids["/a/f1"] = emulator->add_file("/a/f1", "one");
    ids["/b"] = emulator->add_dir("/b");
    emulator->add_file("/b/inner", "x");
    ids["/a"] = emulator->find("/a")->id;
    state = fs::make_fs_state(rest::RemoteServices{emulator->base_url(), emulator->base_url(), emulator->graphql_url(),
                                                   kAuth, http::HttpClient(runtime.executor()), 42},
                              false);
    for (const char* path : {"/", "/a"}) ASSERT_TRUE(refresh(path)) << path;
    emulator->clear_requests();
    capture->clear();
  }

  bool refresh(const std::string& path) {
    auto ok = [](const fs::NodeTable&, fs::Ino) -> Expected<void, Errno> { return {}; };
    return runtime.run(fs::refresh_and_then(*state, path, ok)).has_value();
  }

  // Runs the consumer over `events` until the channel is closed and drained.
  void consume(std::vector<ChangeEvent> events) {
    auto [tx, rx] = gql_sub::ChangeChannel::create(gql_sub::kChangeChannelCapacity);
    for (auto& e : events) ASSERT_TRUE(runtime.run(tx.send(std::move(e))));
    {
      auto dropped = std::move(tx);
    }
    auto done = tracing::spawn(runtime.executor(), poll_events(state, std::move(rx)), boost::asio::use_future);
    ASSERT_TRUE(finishes(done));
  }

  // The paths listed since the set-up, in request order.
  std::vector<std::string> listed_paths() const {
    std::vector<std::string> out;
    const std::string prefix = "zarnik://42.account";
    for (const auto& r : emulator->requests(emulator::RouteKind::get_subtree)) {
      auto at = r.body.find(prefix);
      auto end = r.body.find('"', at);
      std::string path = r.body.substr(at + prefix.size(), end - at - prefix.size());
      out.push_back(path.empty() ? "/" : path);
    }
    return out;
  }

  std::string id(const std::string& path) { return std::to_string(ids.at(path)); }

  std::map<std::string, std::uint64_t> ids;
  std::shared_ptr<fs::FsState> state;
};

ChangeEvent change(std::optional<std::vector<std::string>> row_ids, bool with_node = true) {
  gql_sub::ZarnikDataSubscriptionResult result;
  if (with_node) result.consoleVornNode = gql_sub::ConsoleVornNodeSubscriptionPayload{"vorn_node", std::move(row_ids)};
  return ChangeEvent{ChangeEvent::NodeChange{std::move(result)}};
}

TEST_F(Consumer, EventsWithoutRowIdsOrErrorListsTouchNothingButTheirLine) {
  gql_sub::GqlErrorPayload error;
  error.message = "boom";
  ::testing::internal::CaptureStderr();
  consume({change(std::nullopt), change({}, false), ChangeEvent{ChangeEvent::GraphqlErrors{{error}}}});
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(printed,
            "ZarnikData subscription returned GraphQL errors: [GqlErrorPayload { message: \"boom\", locations: [], "
            "path: [], extensions: None }]\n");
  EXPECT_TRUE(listed_paths().empty());
  EXPECT_TRUE(capture->events().empty());
}

TEST_F(Consumer, ItemsQueuedBeforeTheChannelClosesAreAllHandledInOrder) {
  consume({change(std::vector<std::string>{id("/b")}), change(std::vector<std::string>{id("/a/f1"), "x"}),
           change(std::vector<std::string>{id("/a")})});
  EXPECT_EQ(listed_paths(), (std::vector<std::string>{"/b", "/a/f1", "/a"}));
  auto warned = capture->event_with_message("subscription row id was not a u64");
  ASSERT_TRUE(warned);
  EXPECT_EQ(*tracing::find_field(*warned, "row_id"), tracing::FieldValue(std::string("x")));
  auto consumer = capture->span_named("subscription:poll_events");
  ASSERT_TRUE(consumer);
  auto refresh = capture->span_named("fs:refresh_and_then");
  ASSERT_TRUE(refresh);
  EXPECT_TRUE(tracing::CaptureSink::is_child(*refresh, *consumer));
}

TEST_F(Consumer, AfterTheSessionEndHookClearsTheSlotsChangesRefreshNothing) {
  auto slot_count = [&] {
    return runtime.run([](fs::FsState& s) -> boost::asio::awaitable<std::size_t> {
      auto table = co_await s.table.read();
      co_return table->slots.size();
    }(*state));
  };
  const auto a_ino = runtime.run([](fs::FsState& s) -> boost::asio::awaitable<std::optional<fs::Ino>> {
    auto table = co_await s.table.read();
    co_return table->paths.ino_of("/a");
  }(*state));
  ASSERT_GT(slot_count(), 0u);

  make_clear_slots_hook(runtime.executor(), state)();
  // The span is recorded as it ends, a moment after the slots are gone.
  for (int i = 0; i < 6000 && !capture->span_named("cache:clear_inode_slots"); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(capture->span_named("cache:clear_inode_slots"));
  ASSERT_EQ(slot_count(), 0u);

  consume({change(std::vector<std::string>{id("/a/f1"), id("/b")})});
  EXPECT_TRUE(listed_paths().empty());
  // Paths keep their inode numbers: a later request refills the same slot.
  ASSERT_TRUE(refresh("/a"));
  EXPECT_EQ(runtime.run([](fs::FsState& s) -> boost::asio::awaitable<std::optional<fs::Ino>> {
              auto table = co_await s.table.read();
              co_return table->paths.ino_of("/a");
            }(*state)),
            a_ino);
}

TEST_F(Consumer, ChangesFromTheSubscriptionReachTheCacheEndToEnd) {
  auto [stop_tx, stop_rx] = async::Watch::create(false);
  start_change_subscription(runtime.executor(), state, emulator->ws_url(), stop_rx, std::make_shared<OwnMount>());
  ASSERT_TRUE(emulator->wait_for_subscribes(1));
  // The new subscription drops the slots; a request lists the root again.
  ASSERT_TRUE(vorn::testing::eventually([&] { return capture->span_named("cache:clear_inode_slots").has_value(); }));
  ASSERT_TRUE(refresh("/"));
  emulator->clear_requests();
  emulator->push_node_change({id("/b")});
  bool listed = false;
  for (int i = 0; i < 6000 && !listed; ++i) {
    listed = listed_paths() == std::vector<std::string>{"/b"};
    if (!listed) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(listed);
  EXPECT_TRUE(capture->event_with_message("refreshing path from subscription event"));
}

// An error message ends the subscription on the server's side while the connection stays up.
// What another client changes afterwards must still reach the mount: the change made while no
// subscription listened, and those announced once the client has subscribed again.
TEST_F(Consumer, ChangesAfterAnErrorThatEndedTheSubscriptionStillReachTheCache) {
  auto [stop_tx, stop_rx] = async::Watch::create(false);
  start_change_subscription(runtime.executor(), state, emulator->ws_url(), stop_rx, std::make_shared<OwnMount>());
  ASSERT_TRUE(emulator->wait_for_subscribes(1));
  ASSERT_TRUE(vorn::testing::eventually([&] { return capture->span_named("cache:clear_inode_slots").has_value(); }));
  const auto a = [&] { return runtime.run(fs::lookup_node(*state, fs::kRootIno, "a"))->ino; };
  const auto in_a = [&](const char* name) { return runtime.run(fs::lookup_node(*state, a(), name)); };
  ASSERT_TRUE(in_a("f1"));

  ::testing::internal::CaptureStderr();
  emulator->end_subscriptions_with_errors({"resolver failed"});
  ASSERT_TRUE(vorn::testing::eventually(
      [&] { return capture->event_with_message("subscription error message").has_value(); }));
  ASSERT_TRUE(emulator->remove("/a/f1"));
  const bool back = emulator->wait_for_subscribes(2);
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(printed.find("ZarnikData subscription returned GraphQL errors: [GqlErrorPayload { message: "
                         "\"resolver failed\""),
            std::string::npos)
      << printed;
  ASSERT_TRUE(back) << "never subscribed again";
  EXPECT_TRUE(vorn::testing::eventually([&] { return !in_a("f1") && in_a("f1").error() == ENOENT; }))
      << "the removal made while no subscription listened is not shown";

  const auto b = runtime.run(fs::lookup_node(*state, fs::kRootIno, "b"))->ino;
  const auto inner = [&] { return runtime.run(fs::lookup_node(*state, b, "inner")); };
  ASSERT_EQ(inner()->size, 1u);
  emulator->add_file("/b/inner", "rewritten");  // a new version, announced
  EXPECT_TRUE(vorn::testing::eventually([&] { return inner() && inner()->size == 9; }))
      << "a change announced after the new subscription is not shown";
  EXPECT_EQ(emulator->subscription_upgrades(), 1u);  // on the same connection
}

// The subscription's connection goes silent without closing, as after a NAT or firewall drop,
// and another client then changes /a. Its announcement never arrives; once the connection is
// found dead, the mount must show the change. The program's own wiring, with a short silence
// limit.
TEST_F(Consumer, ChangesMadeOverASilentConnectionShowOnceItIsFoundDead) {
  auto [stop_tx, stop_rx] = async::Watch::create(false);
  auto [change_tx, change_rx] = gql_sub::ChangeChannel::create(gql_sub::kChangeChannelCapacity);
  gql_sub::SupervisorSeams seams;
  seams.on_keeps_dying = [] { ADD_FAILURE() << "keeps dying"; };
  seams.connect.silence_limit = 300ms;
  tracing::spawn_detached(runtime.executor(), poll_events(state, std::move(change_rx)));
  auto clear_slots = make_clear_slots_hook(runtime.executor(), state);
  tracing::spawn_detached(runtime.executor(),
                          gql_sub::zarnik_data(emulator->ws_url(), kAuth, "42", std::move(change_tx), clear_slots,
                                               clear_slots, stop_rx, std::move(seams)));
  ASSERT_TRUE(emulator->wait_for_subscribes(1));
  ASSERT_TRUE(vorn::testing::eventually([&] { return capture->span_named("cache:clear_inode_slots").has_value(); }));
  const auto a = [&] { return runtime.run(fs::lookup_node(*state, fs::kRootIno, "a"))->ino; };
  // The lookup's errno, 0 when the name is there.
  const auto in_a = [&](const char* name) {
    auto found = runtime.run(fs::lookup_node(*state, a(), name));
    return found ? 0 : found.error();
  };
  ASSERT_EQ(in_a("f1"), 0);
  ASSERT_EQ(in_a("f2"), ENOENT);

  emulator->freeze_subscriptions();
  ASSERT_TRUE(emulator->remove("/a/f1"));
  emulator->add_file("/a/f2", "two");
  ASSERT_TRUE(emulator->wait_for_subscribes(2)) << "the silent connection was never given up";
  EXPECT_TRUE(vorn::testing::eventually([&] { return in_a("f1") == ENOENT && in_a("f2") == 0; }))
      << "the changes made over the silent connection are not shown";
  auto f2 = runtime.run(fs::lookup_node(*state, a(), "f2"));
  ASSERT_TRUE(f2);
  EXPECT_EQ(f2->size, 3u);
  stop_tx.send(true);
}

// Changes that another client makes while no subscription is listening are never announced. A
// listing fetched in that time (here /a's, as an `ls` would) must not outlive the subscription's
// return: once the server has our subscribe, the next lookup lists afresh.
struct UnheardCase {
  const char* name;
  bool session_before;  // whether a session ran, and ended, before the window
};

class UnheardChanges : public Consumer, public ::testing::WithParamInterface<UnheardCase> {};

TEST_P(UnheardChanges, AreShownOnceTheSubscriptionIsBack) {
  emulator::SubscriptionHandshake refuse;
  refuse.refuse_status = 503;
  auto [stop_tx, stop_rx] = async::Watch::create(false);
  if (GetParam().session_before) {
    start_change_subscription(runtime.executor(), state, emulator->ws_url(), stop_rx, std::make_shared<OwnMount>());
    ASSERT_TRUE(emulator->wait_for_subscribes(1));
    emulator->set_subscription_handshake(refuse);
    emulator->drop_subscriptions();
    ASSERT_TRUE(vorn::testing::eventually([&] {
      return !capture->spans_named("cache:clear_inode_slots").empty() &&
             capture->event_with_message("ZarnikData subscription connect failed");
    }));
  } else {
    emulator->set_subscription_handshake(refuse);
    start_change_subscription(runtime.executor(), state, emulator->ws_url(), stop_rx, std::make_shared<OwnMount>());
    ASSERT_TRUE(vorn::testing::eventually(
        [&] { return capture->event_with_message("ZarnikData subscription connect failed").has_value(); }));
  }
  const std::size_t clears = capture->spans_named("cache:clear_inode_slots").size();
  const auto a = [&] { return runtime.run(fs::lookup_node(*state, fs::kRootIno, "a")); };
  ASSERT_TRUE(a());
  // The lookup's errno, 0 when the name is there.
  const auto in_a = [&](const char* name) {
    auto found = runtime.run(fs::lookup_node(*state, a()->ino, name));
    return found ? 0 : found.error();
  };
  ASSERT_EQ(in_a("f1"), 0);  // /a is listed in the window
  ASSERT_EQ(in_a("f2"), ENOENT);
  ASSERT_TRUE(emulator->remove("/a/f1"));
  emulator->add_file("/a/f2", "two");

  emulator->set_subscription_handshake({});
  ASSERT_TRUE(emulator->wait_for_subscribes(GetParam().session_before ? 2 : 1));
  EXPECT_TRUE(vorn::testing::eventually(
      [&] { return capture->spans_named("cache:clear_inode_slots").size() > clears; }))
      << "the cache was not dropped after the subscription came back";
  EXPECT_EQ(in_a("f1"), ENOENT);
  auto f2 = runtime.run(fs::lookup_node(*state, a()->ino, "f2"));
  ASSERT_TRUE(f2);
  EXPECT_EQ(f2->size, 3u);
}

INSTANTIATE_TEST_SUITE_P(Windows, UnheardChanges,
                         ::testing::Values(UnheardCase{"before_the_first_subscription", false},
                                           UnheardCase{"between_two_sessions", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorn::main
