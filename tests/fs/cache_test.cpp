// The node cache against the service emulator: what is listed when, what is served from
// memory, and what concurrent refreshes leave behind.
#include <cerrno>
#include <functional>
#include <future>
#include <vector>

#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "fs/cache_refresh.hpp"
#include "fs/dir_reply.hpp"
#include "fs/fs_state.hpp"
#include "fs/operations.hpp"
#include "fs/table_invariants.hpp"
#include "support/service_fixture.hpp"
#include "tracing/capture.hpp"

namespace vorn::fs {
namespace {

using emulator::Fault;
using testing::readdir_into;
using emulator::RouteKind;
using tracing::CaptureSink;

// Each test starts from a fresh state over an emulator holding "/d", "/d/x" and "/a". The helpers
// read the emulator's request log and the node table directly rather than going through the
// operations.
class NodeCache : public vorn::testing::ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    // The remote files are added after the state is built. This works because nothing is listed
    // until an operation asks: a test that only touches an unknown inode sees zero listings.
    state = make_fs_state(make_services(emulator->base_url(), emulator->graphql_url()), false);
    emulator->add_dir("/d");
    emulator->add_file("/d/x", "xx");
    emulator->add_file("/a", "abc");
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return runtime.run(std::move(task));
  }
  // Every listing these tests trigger is a get_subtree request, so comparing this count before and
  // after a call shows whether that call went to the service or was answered from memory.
  std::uint64_t listings() const { return emulator->request_count(RouteKind::get_subtree); }
  std::vector<std::string> listed_paths() const {
    std::vector<std::string> bodies;
    for (const auto& r : emulator->requests(RouteKind::get_subtree)) bodies.push_back(r.body);
    return bodies;
  }
  // Builds the exact body the emulator records for a listing of the path, so listed_paths() can be
  // compared in order with the listings expected.
  std::string body_for(std::string_view path) const {
    return R"({"path":")" + emulator->remote_uri(path) + R"("})";
  }
  // try_read does not wait, and its failure gives the same 0 as a path with no number, so a 0 here
  // cannot tell a held table from an unknown path.
  Ino ino(std::string_view path) {
    auto table = state->table.try_read();
    return table ? (*table)->paths.ino_of(path).value_or(0) : 0;
  }
  // try_write does not wait either, so this is only called when no operation is running: after
  // run() has returned or after every spawned task has been joined.
  template <class F>
  auto with_table(F f) {
    auto table = state->table.try_write();
    EXPECT_TRUE(table);
    return f(**table);
  }
  // An empty vector means every rule checked by table_violations holds.
  std::vector<std::string> violations() {
    return with_table([](NodeTable& t) { return vorn::fs::testing::table_violations(t); });
  }

  std::shared_ptr<FsState> state;
};

TEST_F(NodeCache, FirstRequestForTheRootListsItThenTheCacheAnswers) {
  auto capture = CaptureSink::install();
  // With an empty cache, asking for the root lists "/" once, and the spans nest get_node >
  // ensure_entry > refresh_and_then.
  auto root = run(get_node(*state, kRootIno));
  ASSERT_TRUE(root) << root.error();
  EXPECT_EQ(root->kind, FileKind::Directory);
  EXPECT_EQ(root->ino, kRootIno);
  EXPECT_EQ(listed_paths(), std::vector<std::string>{body_for("/")});

  auto get = capture->span_named("fs:get_node");
  auto ensure = capture->span_named("fs:ensure_entry");
  auto refresh = capture->span_named("fs:refresh_and_then");
  ASSERT_TRUE(get && ensure && refresh);
  EXPECT_TRUE(CaptureSink::is_child(*ensure, *get));
  EXPECT_TRUE(CaptureSink::is_child(*refresh, *ensure));
  EXPECT_EQ(*tracing::find_field(*refresh, "path"), tracing::FieldValue(std::string("/")));
  // The three steps of the refresh (taking the write lock, updating the cache and the network
  // request) each show up as a direct child of the refresh span.
  for (auto step : {"fs:refresh_and_then.cache_write_lock", "fs:refresh_and_then.cache_update",
                    "network:plinth.get_subtree"}) {
    auto s = capture->span_named(step);
    ASSERT_TRUE(s) << step;
    EXPECT_TRUE(CaptureSink::is_child(*s, *refresh)) << step;
  }

  // Everything below is served from memory.
  capture->clear();
  auto a = run(lookup_node(*state, kRootIno, "a"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->size, 3u);
  EXPECT_EQ(run(get_node(*state, a->ino))->size, 3u);
  EXPECT_EQ(run(get_node(*state, kRootIno))->ino, kRootIno);
  EXPECT_EQ(run(lookup_node(*state, kRootIno, "nope")).error(), ENOENT);
  auto d = run(lookup_node(*state, kRootIno, "d"));
  ASSERT_TRUE(d);
  // "/d" came in with the root's listing but its own children were never listed; its attributes
  // are still answered without a request.
  EXPECT_EQ(run(get_node(*state, d->ino))->kind, FileKind::Directory) << "a stale directory's attributes are cached";
  auto fh = run(opendir(*state, kRootIno));
  ASSERT_TRUE(fh);
  auto entries = run(readdir_into(*state, kRootIno, *fh, 0));
  ASSERT_TRUE(entries);
  // The four entries are ".", "..", "a" and "d".
  EXPECT_EQ(entries->entries.size(), 4u);
  EXPECT_EQ(listings(), 1u);
  EXPECT_FALSE(capture->span_named("fs:refresh_and_then"));

  // A name that appears remotely stays unknown until the directory is listed again.
  emulator->add_file("/new", "n");
  // The root's listing still counts as fresh, so the new name is reported as absent without asking
  // the service.
  EXPECT_EQ(run(lookup_node(*state, kRootIno, "new")).error(), ENOENT);
  EXPECT_EQ(listings(), 1u);
}

TEST_F(NodeCache, LookupInAStaleDirectoryListsItFirst) {
  // The first lookup lists "/" and the one under "/d" lists "/d", in that order. The repeated
  // lookup of "x" reuses the cached slot, keeping the same number and the count at 2.
  auto d = run(lookup_node(*state, kRootIno, "d"));
  ASSERT_TRUE(d);
  auto x = run(lookup_node(*state, d->ino, "x"));
  ASSERT_TRUE(x);
  EXPECT_EQ(x->size, 2u);
  EXPECT_EQ(listed_paths(), (std::vector<std::string>{body_for("/"), body_for("/d")}));
  EXPECT_EQ(run(lookup_node(*state, d->ino, "x"))->ino, x->ino);
  EXPECT_EQ(listings(), 2u);
}

// A front end is told before each listing that an operation waits for (it makes its request
// interruptible there), and never when the cache answers.
TEST_F(NodeCache, AnOperationTellsOfAWaitForAListingBeforeItAndNeverWhenTheCacheAnswers) {
  ASSERT_TRUE(run(lookup_node(*state, kRootIno, "d")));
  const Ino d = ino("/d");
  // Each case names an operation and runs it with the wait callback, reporting only whether it
  // succeeded.
  struct Case {
    const char* name;
    std::function<bool(OnRemoteWait)> call;
  };
  const Case cases[] = {
      {"get_node", [&](OnRemoteWait told) { return run(get_node(*state, kRootIno, told)).has_value(); }},
      {"lookup_node", [&](OnRemoteWait told) { return run(lookup_node(*state, d, "x", told)).has_value(); }},
      {"opendir", [&](OnRemoteWait told) { return run(opendir(*state, d, told)).has_value(); }},
      {"readdir",
       [&](OnRemoteWait told) {
         testing::TestReply reply(testing::kRoomForAll);
         return run(readdir(*state, d, 0, 0, reply, told)).has_value();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Dropping the cached slots makes the first call in each case list again; the second call then
    // finds the fresh slot.
    run(clear_inode_slots(*state));
    std::vector<std::uint64_t> listings_when_told;
    // Records the listing count each time the callback fires. Seeing exactly {before} proves the
    // callback fired once, and fired before the request was counted.
    auto tell = [&] { listings_when_told.push_back(listings()); };
    const std::uint64_t before = listings();
    ASSERT_TRUE(c.call(tell));
    EXPECT_EQ(listings(), before + 1);
    EXPECT_EQ(listings_when_told, std::vector<std::uint64_t>{before});
    listings_when_told.clear();
    // The repeated call is answered from the cache, so there is neither a listing nor a callback.
    ASSERT_TRUE(c.call(tell));
    EXPECT_EQ(listings(), before + 1);
    EXPECT_TRUE(listings_when_told.empty());
  }
}

TEST_F(NodeCache, MissingAnswerIsServedFromTheCache) {
  auto a = run(lookup_node(*state, kRootIno, "a"));
  ASSERT_TRUE(a);
  emulator->remove("/a");
  // After the remote removal and the dropped slots, the next get_node on the old number has to ask
  // the service, and it asks by that slot's own path.
  run(clear_inode_slots(*state));

  EXPECT_EQ(run(get_node(*state, a->ino)).error(), ENOENT);
  EXPECT_EQ(listed_paths().back(), body_for("/a")) << "the dropped slot's own path is listed";
  const auto after_refresh = listings();
  // The Missing answer is cached: a second ENOENT comes back with no new listing.
  EXPECT_EQ(run(get_node(*state, a->ino)).error(), ENOENT);
  EXPECT_EQ(listings(), after_refresh);

  // Inode numbers outlive the slots: the name comes back with its old number.
  emulator->add_file("/a", "again");
  run(clear_inode_slots(*state));
  // The name comes back with its old number, and with size 5 from the new content "again".
  auto again = run(lookup_node(*state, kRootIno, "a"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ino, a->ino);
  EXPECT_EQ(again->size, 5u);
}

TEST_F(NodeCache, ListingFailuresPassTheirErrnoAndLeaveTheSlot) {
  struct Case {
    unsigned status;
    Errno expected;
  } cases[] = {{404, ENOENT}, {403, EACCES}, {400, EIO}};
  for (const auto& c : cases) {
    // The queued fault answers only the next get_subtree request, so each case costs exactly one
    // listing. The table keeps no slot afterwards, so the failure is not cached.
    emulator->push_fault(RouteKind::get_subtree, Fault::status(c.status));
    const auto before = listings();
    auto root = run(get_node(*state, kRootIno));
    ASSERT_FALSE(root) << c.status;
    EXPECT_EQ(root.error(), c.expected) << c.status;
    EXPECT_EQ(listings(), before + 1) << c.status;
    EXPECT_EQ(with_table([](NodeTable& t) { return t.slots.size(); }), 0u) << c.status;
  }
  EXPECT_TRUE(run(get_node(*state, kRootIno))) << "the next request lists again";
}

TEST_F(NodeCache, InodeNeverHandedOutFailsWithoutARequest) {
  // A number the table never issued fails with EIO on every operation, and no listing is made to
  // find it.
  EXPECT_EQ(run(get_node(*state, 4242)).error(), EIO);
  EXPECT_EQ(run(lookup_node(*state, 4242, "a")).error(), EIO);
  EXPECT_EQ(run(opendir(*state, 4242)).error(), EIO);
  EXPECT_EQ(listings(), 0u);
}

TEST_F(NodeCache, RefreshRunsTheCheckOnTheFreshSlotUnderOneHold) {
  // refresh_and_then lists the path and then calls the check with the table and the path's inode.
  // "/d" holds only "x", so the check returns 1.
  auto seen = run(refresh_and_then(*state, "/d", [](const NodeTable& t, Ino ino) -> Expected<std::size_t, Errno> {
    const auto* dir = std::get_if<Dir>(t.slots.find(ino));
    if (!dir) return unexpected(EIO);
    return dir->children.size();
  }));
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen, 1u);
  // A path the service does not have leaves a Missing slot, and the check sees that slot under the
  // returned inode.
  auto gone = run(refresh_and_then(*state, "/nowhere", [](const NodeTable& t, Ino ino) -> Expected<void, Errno> {
    if (t.slots.find(ino) && std::holds_alternative<Missing>(*t.slots.find(ino))) return {};
    return unexpected(EIO);
  }));
  EXPECT_TRUE(gone);
}

TEST_F(NodeCache, DirectoryHandles) {
  auto capture = CaptureSink::install();
  auto a = run(lookup_node(*state, kRootIno, "a"));
  ASSERT_TRUE(a);
  // A file's inode is refused with ENOTDIR before any handle number is used.
  auto refused = run(opendir(*state, a->ino));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ENOTDIR);

  auto fh = run(opendir(*state, kRootIno));
  ASSERT_TRUE(fh);
  auto second = run(opendir(*state, kRootIno));
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *fh + 1) << "a refused open uses no number";

  auto names = [](const testing::ReadDir& listed) {
    std::vector<std::string> out;
    for (const auto& e : listed.entries) out.push_back(e.name);
    return out;
  };
  // Replies that carry three entries each; the reader takes two of the first.
  auto first = run(readdir_into(*state, kRootIno, *fh, 0, 3));
  ASSERT_TRUE(first);
  ASSERT_EQ(names(*first), (std::vector<std::string>{".", "..", "a"}));
  // entry_count is 4 although the reply carried three names.
  EXPECT_EQ(first->entry_count, 4u);
  // Offset 2 skips "." and "..". "a" was not taken from the first reply, so it comes back first
  // here.
  auto rest = run(readdir_into(*state, kRootIno, *fh, 2, 3));
  ASSERT_TRUE(rest);
  EXPECT_EQ(names(*rest), (std::vector<std::string>{"a", "d"}));

  // The reply moved the handle's cursor: a name listed since then ahead of it takes no position
  // from the entries still to come.
  auto again = run(readdir_into(*state, kRootIno, *second, 0, 3));
  ASSERT_TRUE(again);
  emulator->add_file("/0", "0");
  run(clear_inode_slots(*state));
  // Offset 3 still means after ".", ".." and "a", even though "0" (byte 0x30) now sorts before "a"
  // (0x61) in the relisted root. Only "d" remains.
  auto after = run(readdir_into(*state, kRootIno, *second, 3, 3));
  ASSERT_TRUE(after);
  EXPECT_EQ(names(*after), (std::vector<std::string>{"d"}));

  auto span = capture->spans_named("fs:readdir").back();
  EXPECT_EQ(*tracing::find_field(span, "fh"), tracing::FieldValue(std::uint64_t{*second}));
  EXPECT_EQ(*tracing::find_field(span, "offset"), tracing::FieldValue{}) << "declared, left empty";

  // Releasing the same handle twice is accepted; the results are ignored.
  run(releasedir(*state, *fh));
  run(releasedir(*state, *fh));
  // Without a cursor the offset is taken by position. ".", "..", "0" and "a" fill positions 0 to
  // 3, leaving only "d".
  EXPECT_EQ(run(readdir_into(*state, kRootIno, *fh, 4))->entries.size(), 1u) << "a released handle lists by position";
  EXPECT_EQ(with_table([&](NodeTable& t) { return t.dir_handles.count(*fh); }), 0u) << "nothing filed for a closed handle";
}

TEST_F(NodeCache, ReaddirOfAnUnlistedDirectoryListsItAndReportsRefreshFailures) {
  auto d = run(lookup_node(*state, kRootIno, "d"));
  ASSERT_TRUE(d);
  auto fh = run(opendir(*state, d->ino));
  ASSERT_TRUE(fh);
  emulator->push_fault(RouteKind::get_subtree, Fault::status(403));
  // Opening the handle did not list "/d". The read does, and the 403 from that listing comes back
  // as EACCES.
  EXPECT_EQ(run(readdir_into(*state, d->ino, *fh, 0)).error(), EACCES);
  // The failure left nothing cached, so this read lists again and ends with "x".
  auto listed = run(readdir_into(*state, d->ino, *fh, 0));
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->entries.back().name, "x");
}

// A listing of "/d" that the service answers late must not leave the table half one way and
// half the other, whatever ran in between.
TEST_F(NodeCache, LateRefreshOfAParentOverlappingAChildRefresh) {
  emulator->add_dir("/d/e");
  emulator->add_file("/d/e/f", "f");
  ASSERT_TRUE(run(lookup_node(*state, kRootIno, "d")));

  // The gate holds the next get_subtree request until it is opened; wait_arrived(1) confirms that
  // the stalled request reached the emulator.
  auto gate = std::make_shared<emulator::Gate>();
  emulator->push_fault(RouteKind::get_subtree, Fault::stall(gate));
  auto late = tracing::spawn(runtime.executor(), refresh_and_then(*state, "/d", [](const NodeTable&, Ino) -> Expected<void, Errno> { return {}; }),
                             boost::asio::use_future);
  ASSERT_TRUE(gate->wait_arrived(1));

  // While the "/d" listing is held, these lookups list "/d" and "/d/e" and cache "f".
  auto e = run(lookup_node(*state, ino("/d"), "e"));
  ASSERT_TRUE(e);
  ASSERT_TRUE(run(lookup_node(*state, e->ino, "f")));
  // The remote tree changes before the late answer is released, so that answer lacks "e" and has
  // "g", which contradicts what the intervening lookups cached.
  emulator->remove("/d/e");
  emulator->add_file("/d/g", "g");
  gate->open();
  ASSERT_TRUE(late.get());

  // After the late answer the table must obey its rules, drop "e", know "g", and answer ENOENT for
  // the old number of "e".
  EXPECT_EQ(violations(), std::vector<std::string>{});
  EXPECT_EQ(run(lookup_node(*state, ino("/d"), "e")).error(), ENOENT);
  EXPECT_TRUE(run(lookup_node(*state, ino("/d"), "g")));
  EXPECT_EQ(run(get_node(*state, e->ino)).error(), ENOENT) << "the dropped child is listed afresh";
}

TEST_F(NodeCache, ConcurrentRefreshesAndLookupsKeepTheTableConsistent) {
  for (int i = 0; i < 6; ++i) {
    emulator->add_dir("/d/s" + std::to_string(i));
    emulator->add_file("/d/s" + std::to_string(i) + "/f", "f");
  }
  // The paths mix the root, directories, one file and three of the six subdirectories.
  const std::vector<std::string> paths{"/", "/d", "/d/s0", "/d/s1", "/d/s2", "/d/x", "/a"};

  auto noop = [](const NodeTable&, Ino) -> Expected<void, Errno> { return {}; };
  // Each round refreshes one path (round modulo 7), looks up "d" and one of "s0" to "s5", and
  // reads "d". Every fifth round it also drops the cached slots. Results are discarded because
  // only the final consistency is checked.
  auto one_round = [&](int round) -> boost::asio::awaitable<void> {
    const auto& path = paths[static_cast<std::size_t>(round) % paths.size()];
    (void)co_await refresh_and_then(*state, path, noop);
    (void)co_await lookup_node(*state, kRootIno, "d");
    if (auto d = co_await lookup_node(*state, kRootIno, "d")) {
      (void)co_await lookup_node(*state, d->ino, "s" + std::to_string(round % 6));
      (void)co_await readdir_into(*state, d->ino, 0, 0);
    }
    if (round % 5 == 0) co_await clear_inode_slots(*state);
  };

  std::vector<std::future<void>> tasks;
  for (int round = 0; round < 120; ++round) {
    tasks.push_back(tracing::spawn(runtime.executor(), one_round(round), boost::asio::use_future));
    // The remote tree changes under the running refreshes.
    if (round % 10 == 0) {
      const std::string name = "/d/s" + std::to_string((round / 10) % 6);
      if (emulator->find(name)) {
        emulator->remove(name);
      } else {
        emulator->add_dir(name);
      }
    }
  }
  // Every task is joined before violations() takes the write lock without waiting.
  for (auto& t : tasks) t.get();
  EXPECT_EQ(violations(), std::vector<std::string>{});
}

}  // namespace
}  // namespace vorn::fs
