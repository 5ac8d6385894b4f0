// The change consumer over a node cache filled from the emulator: which cached paths a change
// refreshes, the row-id rules, failures, error lists, and the slot clearing at a session end.
#include "main/poll_events.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "fs/cache_refresh.hpp"
#include "gql_sub/subscription_fixture.hpp"
#include "rest/remote_services.hpp"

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
    // A second cached path showing the node of /a/f1, sorting before it.
    runtime.run([](fs::FsState& s) -> boost::asio::awaitable<void> {
      auto table = co_await s.table.write();
      const fs::NodeEntry slot = *table->slots.find(*table->paths.ino_of("/a/f1"));
      const fs::Ino alias = s.inode_counter.next();
      table->paths.bind("/Z", alias);
      table->slots.insert_or_assign(alias, slot);
    }(*state));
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

  std::vector<std::string> warned_row_ids() const {
    std::vector<std::string> out;
    for (const auto& e : capture->events_with_message("subscription row id was not a u64")) {
      EXPECT_EQ(e.level, tracing::Level::Warn);
      out.push_back(std::get<std::string>(*tracing::find_field(e, "row_id")));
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

struct RowIdCase {
  const char* name;
  // Row ids of one event; "{/path}" stands for the node id of that path.
  std::vector<std::string> row_ids;
  std::vector<std::string> refreshed;
  std::vector<std::string> warned;
};

const RowIdCase kRowIds[] = {
    {"one_node", {"{/b}"}, {"/b"}, {}},
    {"spellings_of_one_id_refresh_once", {"{/b}", "+{/b}", "0{/b}"}, {"/b"}, {}},
    {"a_node_under_two_paths_in_byte_order", {"{/a/f1}"}, {"/Z", "/a/f1"}, {}},
    {"several_nodes_sorted", {"{/b}", "{/a}"}, {"/a", "/b"}, {}},
    {"unknown_node", {"999999"}, {}, {}},
    {"empty_list", {}, {}, {}},
    {"invalid_ids",
     {"-1", "", "+", " 1", "1a", "18446744073709551616", "{/b}"},
     {"/b"},
     {"-1", "", "+", " 1", "1a", "18446744073709551616"}},
};

class ConsumerRowIds : public Consumer, public ::testing::WithParamInterface<RowIdCase> {};

TEST_P(ConsumerRowIds, RefreshesEachCachedPathOfTheChangedNodesOnce) {
  std::vector<std::string> row_ids;
  for (std::string r : GetParam().row_ids) {
    if (auto open = r.find('{'); open != std::string::npos) {
      const auto close = r.find('}');
      r = r.substr(0, open) + id(r.substr(open + 1, close - open - 1));
    }
    row_ids.push_back(r);
  }
  consume({change(row_ids)});
  EXPECT_EQ(listed_paths(), GetParam().refreshed);
  EXPECT_EQ(warned_row_ids(), GetParam().warned);
  std::vector<std::string> announced;
  for (const auto& e : capture->events_with_message("refreshing path from subscription event")) {
    announced.push_back(std::get<std::string>(*tracing::find_field(e, "path")));
  }
  EXPECT_EQ(announced, GetParam().refreshed);
}

INSTANTIATE_TEST_SUITE_P(Events, ConsumerRowIds, ::testing::ValuesIn(kRowIds),
                         [](const auto& info) { return std::string(info.param.name); });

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

TEST_F(Consumer, ARefreshBringsTheRemoteChangeIntoTheCache) {
  emulator->add_file("/a/f1", "a longer body");
  consume({change(std::vector<std::string>{id("/a/f1")})});
  auto size_of = [&](std::string_view path) -> std::optional<std::uint64_t> {
    return runtime.run([](fs::FsState& s, std::string p) -> boost::asio::awaitable<std::optional<std::uint64_t>> {
      auto table = co_await s.table.read();
      auto ino = table->paths.ino_of(p);
      const fs::NodeEntry* slot = ino ? table->slots.find(*ino) : nullptr;
      const fs::NodeInfo* info = slot ? fs::info_of(*slot) : nullptr;
      co_return info ? std::optional<std::uint64_t>(info->attr.size) : std::nullopt;
    }(*state, std::string(path)));
  };
  EXPECT_EQ(size_of("/a/f1"), 13u);
}

TEST_F(Consumer, AFailedRefreshIsReportedAndTheOtherPathsStillRefresh) {
  emulator->push_fault(emulator::RouteKind::get_subtree, emulator::Fault::status(403));
  ::testing::internal::CaptureStderr();
  consume({change(std::vector<std::string>{id("/a/f1")})});
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(listed_paths(), (std::vector<std::string>{"/Z", "/a/f1"}));
  EXPECT_EQ(printed, "failed to refresh cached path /Z from subscription event: Errno(13)\n");
  auto failed = capture->event_with_message("failed to refresh cached path from subscription event");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->level, tracing::Level::Error);
  EXPECT_EQ(*tracing::find_field(*failed, "path"), tracing::FieldValue(std::string("/Z")));
  EXPECT_EQ(*tracing::find_field(*failed, "err"), tracing::FieldValue(std::string("Errno(13)")));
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

  make_session_end_hook(runtime.executor(), state)();
  for (int i = 0; i < 6000 && slot_count() != 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(slot_count(), 0u);
  EXPECT_TRUE(capture->span_named("cache:clear_inode_slots"));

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
  start_change_subscription(runtime.executor(), state, emulator->ws_url(), stop_rx);
  ASSERT_TRUE(emulator->wait_for_subscribes(1));
  emulator->push_node_change({id("/b")});
  bool listed = false;
  for (int i = 0; i < 6000 && !listed; ++i) {
    listed = listed_paths() == std::vector<std::string>{"/b"};
    if (!listed) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(listed);
  EXPECT_TRUE(capture->event_with_message("refreshing path from subscription event"));
}

}  // namespace
}  // namespace vorn::main
