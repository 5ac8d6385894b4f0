// Open files follow namespace changes: a renamed file's local changes reach the new name at
// close, a deleted (or replaced) file's changes go nowhere.
#include <cerrno>
#include <functional>
#include <future>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "fs/cache_refresh.hpp"
#include "fs/namespace.hpp"
#include "fs/remote_changes.hpp"
#include "fs/session_fixture.hpp"
#include "support/eventually.hpp"
#include "tracing/capture.hpp"

namespace vorn::fs {
namespace {

using emulator::RouteKind;

// Tree: /a ("abc"), /d holding /d/x ("xx").
class FollowingSessions : public testing::SessionTest {
 public:  // the change table below drives the fixture from outside
  void SetUp() override {
    SessionTest::SetUp();
    emulator->add_file("/a", "abc");
    emulator->add_dir("/d");
    emulator->add_file("/d/x", "xx");
  }
  Errno rename_path(std::string_view from_parent, std::string name, std::string_view to_parent, std::string newname) {
    auto r = run(rename(*state, resolve(from_parent), std::move(name), resolve(to_parent), std::move(newname)));
    return r ? 0 : r.error();
  }
  // Whether `fh` is still in the handle table; waits out other holders of the table lock.
  bool handle_filed(std::uint64_t fh) {
    for (;;) {
      if (auto table = state->table.try_read()) return (*table)->file_handles.contains(fh);
      std::this_thread::yield();
    }
  }
  Errno unlink_path(std::string_view parent, std::string name) {
    auto r = run(unlink(*state, resolve(parent), std::move(name)));
    return r ? 0 : r.error();
  }

  using Bodies = std::vector<std::pair<const char*, std::optional<std::string>>>;
  // The store holds these bodies (none: nothing at the path), and the mount shows the same:
  // the name gone, or its size and bytes through a fresh open.
  void expect_shown(const Bodies& bodies) {
    for (const auto& [path, body] : bodies) {
      SCOPED_TRACE(path);
      EXPECT_EQ(emulator->read_file(path), body);
      if (!body) {
        EXPECT_FALSE(emulator->find(path));
        EXPECT_EQ(resolve(path), 0u) << "the cache shows the name gone";
        continue;
      }
      auto attr = run(get_node(*state, resolve(path)));
      ASSERT_TRUE(attr) << attr.error();
      EXPECT_EQ(attr->size, body->size());
      const std::uint64_t fresh = open_ok(path, 0);
      auto bytes = read_at(fresh, 0, 10);
      EXPECT_TRUE(bytes) << bytes.error();
      if (bytes) {
        EXPECT_EQ(*bytes, *body);
      }
      EXPECT_EQ(release_errno(fresh), 0);
    }
  }
};

struct FollowCase {
  const char* label;
  const char* opened;  // written "NEW" at offset 0 and closed after the change
  std::function<Errno(FollowingSessions&)> change;
  FollowingSessions::Bodies remote;  // afterwards
  std::uint64_t uploads;
};
void PrintTo(const FollowCase& c, std::ostream* os) { *os << c.label; }

class WriteChangeClose : public FollowingSessions, public ::testing::WithParamInterface<FollowCase> {};

TEST_P(WriteChangeClose, LandsWhereTheFileNowIs) {
  const FollowCase& c = GetParam();
  const std::uint64_t fh = open_ok(c.opened);
  ASSERT_EQ(write_at(fh, 0, "NEW").value(), 3u);
  ASSERT_EQ(c.change(*this), 0);
  EXPECT_EQ(release_errno(fh), 0);
  for (const auto& [path, body] : c.remote) {
    EXPECT_EQ(emulator->read_file(path), body) << path;
    if (!body) {
      EXPECT_FALSE(emulator->find(path)) << path;
    }
  }
  EXPECT_EQ(count(RouteKind::start_upload), c.uploads);
}

const FollowCase kFollowCases[] = {
    {"rename_of_the_file", "/a", [](auto& t) { return t.rename_path("/", "a", "/d", "b"); },
     {{"/d/b", "NEW"}, {"/a", std::nullopt}}, 1},
    {"rename_of_its_directory", "/d/x", [](auto& t) { return t.rename_path("/", "d", "/", "e"); },
     {{"/e/x", "NEW"}, {"/d", std::nullopt}}, 1},
    {"unlink", "/a", [](auto& t) { return t.unlink_path("/", "a"); }, {{"/a", std::nullopt}}, 0},
    {"replaced_by_a_rename", "/d/x", [](auto& t) { return t.rename_path("/", "a", "/d", "x"); },
     {{"/d/x", "abc"}, {"/a", std::nullopt}}, 0},
};

INSTANTIATE_TEST_SUITE_P(Cases, WriteChangeClose, ::testing::ValuesIn(kFollowCases),
                         [](const auto& info) { return std::string(info.param.label); });

// How the answer to a change the store has made can fail to reach us.
struct LostAnswer {
  const char* label;
  emulator::Fault fault;
};
emulator::Fault applied(emulator::Fault fault) {
  fault.apply = true;
  return fault;
}
void PrintTo(const LostAnswer& lost, std::ostream* os) { *os << lost.label; }
const LostAnswer kLostAnswers[] = {
    {"connection_closed", applied(emulator::Fault::drop_connection())},
    {"gateway_timeout", applied(emulator::Fault::status(504))},
};

class ChangeWhoseAnswerIsLost : public FollowingSessions,
                                public ::testing::WithParamInterface<std::tuple<FollowCase, LostAnswer>> {};

// The store made the change and only its answer went missing: what the store now shows tells so,
// and the change is reported made, with the open file following it as after any other. Reported
// failed, the change would leave the file's writes to go to the old name at the close, where they
// are lost once the old directory is gone; and the name left there would outlive the unlink.
TEST_P(ChangeWhoseAnswerIsLost, IsReportedMadeAndTheOpenFileFollowsIt) {
  const auto& [c, lost] = GetParam();
  const std::uint64_t fh = open_ok(c.opened);
  ASSERT_EQ(write_at(fh, 0, "NEW").value(), 3u);
  emulator->push_fault(RouteKind::graphql, lost.fault);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(c.change(*this), 0);
  ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(release_errno(fh), 0);
  EXPECT_EQ(count(RouteKind::start_upload), c.uploads);
  expect_shown(c.remote);
}

INSTANTIATE_TEST_SUITE_P(Cases, ChangeWhoseAnswerIsLost,
                         ::testing::Combine(::testing::ValuesIn(kFollowCases), ::testing::ValuesIn(kLostAnswers)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).label) + "_" + std::get<1>(info.param).label;
                         });

// The store announces our own change back to us, and here the announcement arrives while the
// change's answer is still on its way (and, in the second case, then lost): the cache takes the
// change from the listings first, and the answer must leave it and the open file as any change
// of ours does.
class ChangeAnnouncedBeforeItsAnswer : public FollowingSessions,
                                       public ::testing::WithParamInterface<std::tuple<FollowCase, bool>> {};

TEST_P(ChangeAnnouncedBeforeItsAnswer, LandsWhereTheFileNowIs) {
  const auto& [c, lost] = GetParam();
  std::vector<std::string> announced;
  for (const char* path : {"/", "/a", "/d", "/d/x"}) announced.push_back(std::to_string(emulator->find(path)->id));
  const std::uint64_t fh = open_ok(c.opened);
  ASSERT_EQ(write_at(fh, 0, "NEW").value(), 3u);
  for (const auto& [path, body] : c.remote) (void)resolve(path);
  auto answer = std::make_shared<emulator::Gate>();
  emulator::Fault held = emulator::Fault::stall_answer(answer);
  held.apply = held.drop = lost;
  emulator->push_fault(RouteKind::graphql, held);

  ::testing::internal::CaptureStderr();
  auto changed = std::async(std::launch::async, [&] { return c.change(*this); });
  ASSERT_TRUE(answer->wait_arrived(1));
  run(refresh_changed_nodes(*state, announced));
  answer->open();
  EXPECT_EQ(changed.get(), 0);
  ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(release_errno(fh), 0);
  EXPECT_EQ(count(RouteKind::start_upload), c.uploads);
  expect_shown(c.remote);
}

INSTANTIATE_TEST_SUITE_P(Cases, ChangeAnnouncedBeforeItsAnswer,
                         ::testing::Combine(::testing::ValuesIn(kFollowCases), ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).label) +
                                  (std::get<1>(info.param) ? "_answer_lost" : "_answer_held");
                         });

// A file open across its move is uploaded at its close under the new name, whose slot has a
// number of its own (the old one was retired with the old path): the upload's new attributes
// must leave that number as it is, or the name leads the kernel back to the retired inode, which
// every open answers as stale.
struct MovedOpenCase {
  const char* label;
  const char* opened;
  std::function<Errno(FollowingSessions&)> change;
  const char* now;
};
void PrintTo(const MovedOpenCase& c, std::ostream* os) { *os << c.label; }

class CloseAfterMove : public FollowingSessions, public ::testing::WithParamInterface<MovedOpenCase> {};

TEST_P(CloseAfterMove, LeavesTheNewNameItsOwnNumber) {
  const MovedOpenCase& c = GetParam();
  const Ino before = resolve(c.opened);
  const std::uint64_t fh = open_ok(c.opened);
  ASSERT_EQ(write_at(fh, 0, "NEW").value(), 3u);
  ASSERT_EQ(c.change(*this), 0);
  const Ino moved = resolve(c.now);
  ASSERT_NE(moved, 0u);
  ASSERT_NE(moved, before);

  ASSERT_EQ(release_errno(fh), 0);
  ASSERT_EQ(emulator->read_file(c.now), "NEW");
  EXPECT_EQ(resolve(c.now), moved);
  auto attr = run(get_node(*state, moved));
  ASSERT_TRUE(attr);
  EXPECT_EQ(attr->ino, moved);
  EXPECT_EQ(attr->size, 3u);
  auto reopened = run(open(*state, resolve(c.now), 0));
  ASSERT_TRUE(reopened) << reopened.error();
  EXPECT_EQ(read_at(reopened->fh, 0, 10).value(), "NEW");
  EXPECT_EQ(release_errno(reopened->fh), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CloseAfterMove,
    ::testing::Values(
        MovedOpenCase{"rename_of_the_file", "/a", [](auto& t) { return t.rename_path("/", "a", "/d", "b"); }, "/d/b"},
        MovedOpenCase{"rename_of_its_directory", "/d/x", [](auto& t) { return t.rename_path("/", "d", "/", "e"); },
                      "/e/x"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(FollowingSessions, RenamedSessionIsFiledUnderItsNewKey) {
  const std::uint64_t fh = open_ok("/d/x");
  auto session = session_of(fh);
  ASSERT_TRUE(session);
  const SessionKey before{"/d/x", emulator->find("/d/x")->id, view(session).version};
  ASSERT_EQ(filed_under(before), session);
  ASSERT_EQ(write_at(fh, 0, "NEW").value(), 3u);

  ASSERT_EQ(rename_path("/", "d", "/", "e"), 0);
  EXPECT_EQ(view(session).path, "/e/x");
  EXPECT_FALSE(filed_under(before));
  SessionKey after = before;
  after.path = "/e/x";
  EXPECT_EQ(filed_under(after), session);

  // An open of the new name joins the session and sees the unflushed bytes.
  const std::uint64_t again = open_ok("/e/x");
  EXPECT_EQ(session_of(again), session);
  EXPECT_EQ(read_at(again, 0, 10).value(), "NEW");
  EXPECT_EQ(release_errno(again), 0);
  EXPECT_EQ(release_errno(fh), 0);
}

TEST_F(FollowingSessions, UnlinkedSessionIsUnfiledAndANewFileGetsItsOwn) {
  const std::uint64_t fh = open_ok("/a");
  auto session = session_of(fh);
  ASSERT_EQ(write_at(fh, 0, "NEW").value(), 3u);
  ASSERT_EQ(unlink_path("/", "a"), 0);
  {
    auto table = state->table.try_read();
    ASSERT_TRUE(table);
    for (const auto& [key, weak] : (*table)->sessions) EXPECT_NE(key.path, "/a");
  }

  ASSERT_TRUE(run(create_file(*state, kRootIno, "a")));
  const std::uint64_t fresh = open_ok("/a");
  EXPECT_NE(session_of(fresh), session);
  EXPECT_EQ(read_at(fresh, 0, 10).value(), "");
  EXPECT_EQ(release_errno(fh), 0);
  EXPECT_EQ(release_errno(fresh), 0);
  EXPECT_EQ(emulator->read_file("/a"), "") << "the unlinked session's bytes went nowhere";
}


// A close that arrives while the change is at the service waits for it, then honours it: the
// change holds the file's session until the cache and the session agree again.
TEST_F(FollowingSessions, CloseDuringTheChangeFollowsIt) {
  struct Case {
    const char* label;
    std::function<boost::asio::awaitable<Expected<void, Errno>>()> change;
    const char* lands_at;  // where the written bytes end up, null for nowhere
  } cases[] = {
      {"rename", [this] { return rename(*state, kRootIno, "a", resolve("/d"), "b"); }, "/d/b"},
      {"unlink", [this] { return unlink(*state, kRootIno, "a"); }, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    emulator->remove("/d/b");
    emulator->add_file("/a", "abc");
    run(clear_inode_slots(*state));
    const std::uint64_t fh = open_ok("/a");
    ASSERT_EQ(write_at(fh, 0, "NEW").value(), 3u);
    const std::uint64_t uploads = count(RouteKind::start_upload);

    auto gate = std::make_shared<emulator::Gate>();
    emulator->push_fault(RouteKind::graphql, emulator::Fault::stall(gate));
    auto change = start(c.change());
    ASSERT_TRUE(gate->wait_arrived(1));
    auto closing = start(release(*state, 0, fh, 0));
    while (handle_filed(fh)) std::this_thread::yield();  // the close has begun
    EXPECT_FALSE(finished(closing)) << "the close waits for the change";
    gate->open();
    ASSERT_TRUE(change.get());
    ASSERT_TRUE(closing.get());

    if (c.lands_at) {
      EXPECT_EQ(emulator->read_file(c.lands_at), "NEW");
      EXPECT_EQ(count(RouteKind::start_upload), uploads + 1);
    } else {
      EXPECT_EQ(count(RouteKind::start_upload), uploads);
    }
    EXPECT_FALSE(emulator->find("/a"));
  }
}

// An open that arrives while the change is at the service is served once the change has ended,
// on what the name holds then. Served at once, it made a session that the change had not
// collected, and the session's close brought the renamed file back under its old name.
TEST_F(FollowingSessions, OpenDuringTheChangeIsServedAfterIt) {
  struct Case {
    const char* label;
    const char* opened;
    std::function<boost::asio::awaitable<Expected<void, Errno>>()> change;
    Errno open_error;  // 0: the open succeeds and writes "NEW" at offset 0 before closing
    std::vector<std::pair<const char*, std::optional<std::string>>> remote;  // afterwards
  } cases[] = {
      {"rename", "/a", [this] { return rename(*state, kRootIno, "a", resolve("/d"), "b"); }, ENOENT,
       {{"/d/b", "abc"}, {"/a", std::nullopt}}},
      {"rename_of_its_directory", "/d/x", [this] { return rename(*state, kRootIno, "d", kRootIno, "e"); }, ENOENT,
       {{"/e/x", "xx"}, {"/d/x", std::nullopt}}},
      {"unlink", "/a", [this] { return unlink(*state, kRootIno, "a"); }, ENOENT, {{"/a", std::nullopt}}},
      // The inode opened is the replaced file's: it never stands for the moved file, whose
      // name the kernel looks up again on the ESTALE that the FUSE side makes of ENOENT.
      {"replaced_by_a_rename", "/d/b", [this] { return rename(*state, kRootIno, "a", resolve("/d"), "b"); }, ENOENT,
       {{"/d/b", "abc"}, {"/a", std::nullopt}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    emulator->remove("/e");
    emulator->remove("/d");
    emulator->add_dir("/d");
    emulator->add_file("/d/x", "xx");
    emulator->add_file("/d/b", "old");
    emulator->add_file("/a", "abc");
    run(clear_inode_slots(*state));
    const Ino opened = resolve(c.opened);
    ASSERT_NE(opened, 0u);
    auto capture = tracing::CaptureSink::install();

    auto gate = std::make_shared<emulator::Gate>();
    emulator->push_fault(RouteKind::graphql, emulator::Fault::stall(gate));
    auto change = start(c.change());
    ASSERT_TRUE(gate->wait_arrived(1));
    auto opening = start(open(*state, opened, kOpenReadWrite));
    ASSERT_TRUE(vorn::testing::eventually([&] {
      return finished(opening) || capture->event_with_message("open waits for a change of its path");
    }));
    EXPECT_FALSE(finished(opening)) << "the open was served while the change was at the service";
    gate->open();
    ASSERT_TRUE(change.get());

    auto fh = opening.get();
    if (c.open_error != 0) {
      EXPECT_EQ(fh ? 0 : fh.error(), c.open_error);
    } else {
      ASSERT_TRUE(fh) << fh.error();
    }
    if (fh) {
      EXPECT_EQ(write_at(fh->fh, 0, "NEW").value(), 3u);
      EXPECT_EQ(release_errno(fh->fh), 0);
    }
    for (const auto& [path, body] : c.remote) {
      EXPECT_EQ(emulator->read_file(path), body) << path;
      if (!body) continue;
      // A fresh open reads what the store holds.
      run(clear_inode_slots(*state));
      const std::uint64_t fresh = open_ok(path, 0);
      EXPECT_EQ(read_at(fresh, 0, 100).value(), *body) << path;
      EXPECT_EQ(release_errno(fresh), 0);
    }
  }
}

// A rename onto a file whose close is still uploading: the upload ends first, so the name holds
// the moved file's content afterwards, in the store and on a fresh read.
TEST_F(FollowingSessions, RenameOntoAFileWhoseUploadIsInFlightKeepsTheMovedContent) {
  const std::uint64_t fh = open_ok("/d/x");
  ASSERT_EQ(write_at(fh, 0, "NEW").value(), 3u);
  const auto session = session_of(fh);
  ASSERT_TRUE(session);

  auto gate = std::make_shared<emulator::Gate>();
  emulator->push_fault(RouteKind::start_upload, emulator::Fault::stall(gate));
  auto closing = start(release(*state, 0, fh, 0));
  ASSERT_TRUE(gate->wait_arrived(1));

  // The rename takes its own reference to the destination's session once it waits for it:
  // before its mutation, or (as it used to) after.
  const long holders = session.use_count();
  const Ino d = resolve("/d");
  auto renaming = start(rename(*state, kRootIno, "a", d, "x"));
  while (session.use_count() <= holders && !finished(renaming)) std::this_thread::yield();
  gate->open();
  ASSERT_TRUE(closing.get());
  ASSERT_TRUE(renaming.get());

  EXPECT_EQ(emulator->read_file("/d/x"), "abc");
  EXPECT_FALSE(emulator->find("/a"));
  const std::uint64_t fresh = open_ok("/d/x", 0);
  EXPECT_EQ(read_at(fresh, 0, 10).value(), "abc");
  EXPECT_EQ(release_errno(fresh), 0);
}

// Another client removes or moves a file that is open here with unsaved writes, and the
// change subscription announces it before the close. The close keeps the writes: it uploads them
// under the file's name, which makes the file anew in the store. The mount shows it there
// afterwards, as the store does, although no announcement names its new node.
struct RemoteRemovalCase {
  const char* label;
  std::function<void(emulator::Tree&)> edit;
  std::vector<const char*> announced;  // paths whose nodes (as before the edit) the store names
  std::vector<std::pair<const char*, const char*>> after;  // path and bytes, in the store and here
  friend void PrintTo(const RemoteRemovalCase& c, std::ostream* os) { *os << c.label; }
};

class RemoteRemovalOfAWrittenFile : public FollowingSessions,
                                    public ::testing::WithParamInterface<RemoteRemovalCase> {
 protected:
  // Opens /d/x, writes "NEW" over it, then has another client's change of the case announced;
  // the open handle.
  std::uint64_t written_then_changed_remotely() {
    const RemoteRemovalCase& c = GetParam();
    const std::uint64_t fh = open_ok("/d/x", kOpenReadWrite | kOpenTruncate);
    EXPECT_EQ(write_at(fh, 0, "NEW").value(), 3u);
    std::vector<std::string> row_ids;
    for (const char* path : c.announced) row_ids.push_back(std::to_string(emulator->find(path)->id));
    emulator->with_tree(c.edit);
    run(refresh_changed_nodes(*state, row_ids));
    EXPECT_EQ(run(lookup_node(*state, resolve("/d"), "x")).error(), ENOENT) << "the cache follows the change";
    return fh;
  }
};

TEST_P(RemoteRemovalOfAWrittenFile, TheCloseMakesItAnewAndTheMountShowsIt) {
  const RemoteRemovalCase& c = GetParam();
  const std::uint64_t fh = written_then_changed_remotely();

  ASSERT_EQ(release_errno(fh), 0);
  for (const auto& [path, bytes] : c.after) {
    SCOPED_TRACE(path);
    EXPECT_EQ(emulator->read_file(path), bytes);
    const std::string p(path);
    const auto slash = p.rfind('/');
    auto attr = run(lookup_node(*state, resolve(slash == 0 ? "/" : p.substr(0, slash)), p.substr(slash + 1)));
    ASSERT_TRUE(attr) << attr.error();
    EXPECT_EQ(attr->size, std::string_view(bytes).size());
    const std::uint64_t fresh = open_ok(path, 0);
    EXPECT_EQ(read_at(fresh, 0, 10).value(), bytes);
    EXPECT_EQ(release_errno(fresh), 0);
  }
}

// The same, but the file is synced and written on rather than closed: the session that made the
// file anew is that file's from then on. A stat must show the length written here (the kernel
// puts the next append there), and a second open must share the bytes not yet uploaded.
TEST_P(RemoteRemovalOfAWrittenFile, ASyncMakesItAnewAndTheHandleGoesOnWritingIt) {
  const std::uint64_t fh = written_then_changed_remotely();

  ASSERT_EQ(fsync_errno(fh), 0);
  EXPECT_EQ(emulator->read_file("/d/x"), "NEW");
  ASSERT_EQ(write_at(fh, 3, "MORE").value(), 4u);
  auto attr = run(lookup_node(*state, resolve("/d"), "x"));
  ASSERT_TRUE(attr) << attr.error();
  EXPECT_EQ(attr->size, 7u) << "the length written here, not the store's";
  const std::uint64_t second = open_ok("/d/x", kOpenReadWrite);
  EXPECT_EQ(read_at(second, 0, 10).value(), "NEWMORE");
  EXPECT_EQ(release_errno(second), 0);
  EXPECT_EQ(release_errno(fh), 0);
  EXPECT_EQ(emulator->read_file("/d/x"), "NEWMORE");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RemoteRemovalOfAWrittenFile,
    ::testing::Values(
        // The store announces a removal as a change of the parent, whose listing drops the name.
        RemoteRemovalCase{"removed", [](emulator::Tree& t) { t.unlink("/d/x"); }, {"/d"}, {{"/d/x", "NEW"}}},
        // A move names the old parent and the node: the old path is then listed as gone.
        RemoteRemovalCase{"moved_away", [](emulator::Tree& t) { t.rename("/d/x", "/d/y"); }, {"/d", "/d/x"},
                          {{"/d/x", "NEW"}, {"/d/y", "xx"}}}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace vorn::fs
