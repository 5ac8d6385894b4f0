// Remote changes over a node cache filled from the emulator: which cached paths a change
// refreshes, the row-id rules, failures, and a path whose node the store replaced.
#include "fs/remote_changes.hpp"

#include <map>
#include <ostream>

#include <gtest/gtest.h>

#include "fs/cache_refresh.hpp"
#include "fs/fs_state.hpp"
#include "fs/table_invariants.hpp"
#include "support/service_fixture.hpp"
#include "tracing/capture.hpp"

namespace vorn::fs {
namespace {

class RemoteChanges : public vorn::testing::ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    ids["/a/f1"] = emulator->add_file("/a/f1", "one");
    ids["/b"] = emulator->add_dir("/b");
    emulator->add_file("/b/inner", "x");
    ids["/a"] = emulator->find("/a")->id;
    state = make_fs_state(services(), false);
    for (const char* path : {"/", "/a"}) ASSERT_TRUE(refresh(path)) << path;
    // A second cached path showing the node of /a/f1, sorting before it.
    runtime.run([](FsState& s) -> boost::asio::awaitable<void> {
      auto table = co_await s.table.write();
      const NodeEntry slot = *table->slots.find(*table->paths.ino_of("/a/f1"));
      const Ino alias = s.inode_counter.next();
      table->paths.bind("/Z", alias);
      table->slots.insert_or_assign(alias, slot);
    }(*state));
    emulator->clear_requests();
    capture->clear();
  }

  bool refresh(const std::string& path) {
    auto ok = [](const NodeTable&, Ino) -> Expected<void, Errno> { return {}; };
    return runtime.run(refresh_and_then(*state, path, ok)).has_value();
  }

  void changed(std::vector<std::string> row_ids) { runtime.run(refresh_changed_nodes(*state, row_ids)); }

  // The paths listed since the set-up, in request order.
  std::vector<std::string> listed_paths() const {
    std::vector<std::string> out;
    const std::string prefix = "zarnik://" + std::to_string(emulator->account_id()) + ".account";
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

  template <class F>
  auto with_table(F f) {
    auto table = state->table.try_read();
    EXPECT_TRUE(table);
    return f(**table);
  }

  std::string id(const std::string& path) { return std::to_string(ids.at(path)); }

  tracing::CaptureSink::Installed capture = tracing::CaptureSink::install();
  std::map<std::string, std::uint64_t> ids;
  std::shared_ptr<FsState> state;
};

struct RowIdCase {
  const char* name;
  // Row ids of one change; "{/path}" stands for the node id of that path.
  std::vector<std::string> row_ids;
  std::vector<std::string> refreshed;
  std::vector<std::string> warned;
};

void PrintTo(const RowIdCase& c, std::ostream* os) { *os << c.name; }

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

class RemoteChangeRowIds : public RemoteChanges, public ::testing::WithParamInterface<RowIdCase> {};

TEST_P(RemoteChangeRowIds, RefreshEachCachedPathOfTheChangedNodesOnce) {
  std::vector<std::string> row_ids;
  for (std::string r : GetParam().row_ids) {
    if (auto open = r.find('{'); open != std::string::npos) {
      const auto close = r.find('}');
      r = r.substr(0, open) + id(r.substr(open + 1, close - open - 1));
    }
    row_ids.push_back(r);
  }
  changed(row_ids);
  EXPECT_EQ(listed_paths(), GetParam().refreshed);
  EXPECT_EQ(warned_row_ids(), GetParam().warned);
  std::vector<std::string> announced;
  for (const auto& e : capture->events_with_message("refreshing path from subscription event")) {
    announced.push_back(std::get<std::string>(*tracing::find_field(e, "path")));
  }
  EXPECT_EQ(announced, GetParam().refreshed);
}

INSTANTIATE_TEST_SUITE_P(Changes, RemoteChangeRowIds, ::testing::ValuesIn(kRowIds),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RemoteChanges, ARefreshBringsTheRemoteChangeIntoTheCache) {
  emulator->add_file("/a/f1", "a longer body");
  changed({id("/a/f1")});
  const auto size = with_table([](const NodeTable& t) -> std::optional<std::uint64_t> {
    const NodeEntry* slot = t.slots.find(*t.paths.ino_of("/a/f1"));
    const NodeRecord* record = slot ? record_of(*slot) : nullptr;
    return record ? std::optional<std::uint64_t>(record->attr().size) : std::nullopt;
  });
  EXPECT_EQ(size, 13u);
}

TEST_F(RemoteChanges, AFailedRefreshIsReportedAndTheOtherPathsStillRefresh) {
  emulator->push_fault(emulator::RouteKind::get_subtree, emulator::Fault::status(403));
  ::testing::internal::CaptureStderr();
  changed({id("/a/f1")});
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(listed_paths(), (std::vector<std::string>{"/Z", "/a/f1"}));
  EXPECT_EQ(printed, "failed to refresh cached path /Z from subscription event: Errno(13)\n");
  auto failed = capture->event_with_message("failed to refresh cached path from subscription event");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->level, tracing::Level::Error);
  EXPECT_EQ(*tracing::find_field(*failed, "path"), tracing::FieldValue(std::string("/Z")));
  EXPECT_EQ(*tracing::find_field(*failed, "err"), tracing::FieldValue(std::string("Errno(13)")));
}

// The store announces our own renames and removals back to us. While one of them is taking a
// path away (marked from before its mutation until the cache has dropped the path), the path's
// listing answering 404 repeats our own change; for a path the cache still shows and nothing of
// ours is moving, the same answer is a failure.
TEST_F(RemoteChanges, APathGoneByOurOwnChangeIsNoFailure) {
  ASSERT_TRUE(emulator->remove("/a/f1"));
  for (int i = 0; i < 2; ++i) emulator->push_fault(emulator::RouteKind::get_subtree, emulator::Fault::status(404));
  ::testing::internal::CaptureStderr();
  {
    auto leaving = state->leaving.mark("/a");
    changed({id("/a/f1")});
  }
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(listed_paths(), (std::vector<std::string>{"/Z", "/a/f1"}));
  EXPECT_EQ(printed, "failed to refresh cached path /Z from subscription event: Errno(2)\n");
  EXPECT_EQ(capture->events_with_message("failed to refresh cached path from subscription event").size(), 1u);

  // Nothing of ours on the way any more, and the cache still shows /a/f1.
  emulator->push_fault(emulator::RouteKind::get_subtree, emulator::Fault::status(404));
  emulator->push_fault(emulator::RouteKind::get_subtree, emulator::Fault::status(404));
  ::testing::internal::CaptureStderr();
  changed({id("/a/f1")});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "failed to refresh cached path /Z from subscription event: Errno(2)\n"
            "failed to refresh cached path /a/f1 from subscription event: Errno(2)\n");
}

// The store replaced the node at /b (another client removed it and made a new one there). The
// change of the old node relists /b, whose slot then shows the new node: later changes of the
// new node reach /b, and those of the old node reach nothing.
TEST_F(RemoteChanges, APathWhoseNodeWasReplacedFollowsTheNewNode) {
  const std::string old_id = id("/b");
  ASSERT_TRUE(emulator->remove("/b"));
  const std::string new_id = std::to_string(emulator->add_file("/b", "now a file"));
  ASSERT_NE(old_id, new_id);

  changed({old_id});
  ASSERT_EQ(listed_paths(), std::vector<std::string>{"/b"});
  EXPECT_EQ(with_table([](const NodeTable& t) { return vorn::fs::testing::table_violations(t); }),
            std::vector<std::string>{});

  emulator->clear_requests();
  changed({old_id});
  EXPECT_TRUE(listed_paths().empty());
  changed({new_id});
  EXPECT_EQ(listed_paths(), std::vector<std::string>{"/b"});
}

// A path the store removed turns Missing: it shows no node, so its old node's changes stop
// there, while the directory that listed it still follows its own node.
TEST_F(RemoteChanges, APathRemovedRemotelyNoLongerFollowsItsNode) {
  ASSERT_TRUE(emulator->remove("/a/f1"));
  changed({id("/a/f1")});
  ASSERT_EQ(listed_paths(), (std::vector<std::string>{"/Z", "/a/f1"}));

  emulator->clear_requests();
  changed({id("/a/f1"), id("/a")});
  EXPECT_EQ(listed_paths(), std::vector<std::string>{"/a"});
}

}  // namespace
}  // namespace vorn::fs
