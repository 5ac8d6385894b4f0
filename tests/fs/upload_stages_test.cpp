// Uploads of open files that fail, or that another client's change overtakes, at each stage of
// the multipart upload: what the store holds afterwards, what a fresh open reads, and that a
// later flush still sends every local byte.
#include <cerrno>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "emulator/digest.hpp"
#include "emulator/tree.hpp"
#include "fs/operations.hpp"
#include "fs/remote_changes.hpp"
#include "fs/session_fixture.hpp"
#include "rest/get_subtree.hpp"
#include "transfer/transfer_plan.hpp"

namespace vorn::fs::testing {
namespace {

using emulator::Fault;
using emulator::Gate;
using emulator::RouteKind;

constexpr std::string_view kOldBody = "the body before";
constexpr std::uint64_t kPart = transfer::kMinPartSize;
constexpr std::int32_t kTruncating = kOpenReadWrite | 0x200;

// Bytes that differ from part to part and from the zeros of a hole.
std::string local_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
  return bytes;
}

class UploadStages : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    emulator->add_dir("/d");
    emulator->add_file("/d/f", std::string(kOldBody));
  }

  // Writes `bytes` from offset 0 in writes of at most 1 MiB, as the kernel sends them.
  ::testing::AssertionResult write_whole(std::uint64_t fh, std::string_view bytes) {
    constexpr std::size_t kWrite = 1 << 20;
    for (std::size_t at = 0; at < bytes.size(); at += kWrite) {
      const std::string_view piece = bytes.substr(at, kWrite);
      auto written = write_at(fh, static_cast<std::int64_t>(at), piece);
      if (!written || *written != piece.size()) return ::testing::AssertionFailure() << "write at " << at;
    }
    return ::testing::AssertionSuccess();
  }

  // Compared by length and digest: the bodies here are too large to print.
  ::testing::AssertionResult store_holds(std::string_view expected) {
    const auto stored = emulator->read_file("/d/f");
    if (!stored) return ::testing::AssertionFailure() << "the store holds no /d/f";
    if (stored->size() != expected.size() || emulator::sha256_hex(*stored) != emulator::sha256_hex(expected)) {
      return ::testing::AssertionFailure() << "the store holds " << stored->size() << " other bytes, not these "
                                           << expected.size();
    }
    return ::testing::AssertionSuccess();
  }

  // A new open once every handle has gone: a new session, whose bytes come from the store.
  ::testing::AssertionResult fresh_read_ends_with(std::string_view expected) {
    const std::uint64_t fh = open_ok("/d/f", 0);
    const std::uint64_t from = expected.size() > 64 ? expected.size() - 64 : 0;
    auto tail = read_at(fh, from, 128);
    const Errno released = release_errno(fh);
    if (!tail) return ::testing::AssertionFailure() << "the read failed with " << tail.error();
    if (*tail != expected.substr(from)) return ::testing::AssertionFailure() << "the read gave other bytes";
    if (released != 0) return ::testing::AssertionFailure() << "the release failed with " << released;
    return ::testing::AssertionSuccess();
  }
};

// Three parts, the last one short.
const std::string& three_part_body() {
  static const std::string bytes = local_bytes(2 * kPart + 3);
  return bytes;
}

struct FailedStage {
  const char* name;
  RouteKind kind;
  // The requests of that kind, counted from the flush's first, that are answered 500.
  std::uint64_t failing;
};
std::ostream& operator<<(std::ostream& out, const FailedStage& stage) { return out << stage.name; }

class FailedUpload : public UploadStages, public ::testing::WithParamInterface<FailedStage> {};

TEST_P(FailedUpload, LeavesTheStoreAsItWasAndTheNextFlushSendsEveryByte) {
  const std::string& body = three_part_body();
  const std::uint64_t fh = open_ok("/d/f", kTruncating);
  ASSERT_TRUE(write_whole(fh, body));
  for (std::uint64_t n = 1; n <= GetParam().failing; ++n) emulator->fault_nth(GetParam().kind, n, Fault::status(500));

  EXPECT_EQ(fsync_errno(fh), EIO);
  EXPECT_TRUE(store_holds(kOldBody));
  EXPECT_TRUE(view(session_of(fh)).dirty);
  emulator->clear_faults();

  EXPECT_EQ(fsync_errno(fh), 0);
  EXPECT_TRUE(store_holds(body));
  EXPECT_EQ(release_errno(fh), 0);
  EXPECT_TRUE(fresh_read_ends_with(body));
}

INSTANTIATE_TEST_SUITE_P(
    Stages, FailedUpload,
    ::testing::Values(FailedStage{"start_upload_refused", RouteKind::start_upload, 1},
                      // Every attempt of every part: the first part to fail three times ends the
                      // upload, and the parts still in flight are abandoned.
                      FailedStage{"every_part_attempt_refused", RouteKind::part_put, 9},
                      FailedStage{"end_upload_refused", RouteKind::end_upload, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// The store made the version, but its answer never came: the sync cannot know, reports EIO and
// keeps the session dirty, and the close sends the file again with the writes made since.
TEST_F(UploadStages, AnEndUploadWhoseAnswerIsLostFailsTheSyncAndTheCloseSendsEveryByte) {
  const std::string body = local_bytes(kPart + 1);
  const std::uint64_t fh = open_ok("/d/f", kTruncating);
  ASSERT_TRUE(write_whole(fh, body));
  Fault lost = Fault::drop_connection();
  lost.apply = true;
  emulator->push_fault(RouteKind::end_upload, lost);

  EXPECT_EQ(fsync_errno(fh), EIO);
  EXPECT_TRUE(store_holds(body));
  EXPECT_TRUE(view(session_of(fh)).dirty);
  // The end-upload went out on a kept-alive connection, so its lost answer made it go out once
  // more: that repeat named the upload already ended, was refused, and made no other version.
  const auto ends = emulator->requests(RouteKind::end_upload);
  ASSERT_EQ(ends.size(), 2u);
  EXPECT_EQ(ends[1].body, ends[0].body);

  const std::string more = "and the bytes after";
  ASSERT_TRUE(write_at(fh, static_cast<std::int64_t>(body.size()), more));
  EXPECT_EQ(release_errno(fh), 0);
  EXPECT_TRUE(store_holds(body + more));
  EXPECT_TRUE(fresh_read_ends_with(body + more));
}

// The same lost answer, and then the store's announcement of the version it made: the cache
// lists that version, and a second open of the file must share the session that holds the
// unsaved writes. A session of its own would read the store's bytes, and whichever handle closed
// last would undo the other's writes.
TEST_F(UploadStages, AFileWhoseEndUploadAnswerWasLostIsSharedByTheNextOpenOnceItsVersionIsAnnounced) {
  const std::uint64_t fh = open_ok("/d/f", kTruncating);
  ASSERT_TRUE(write_at(fh, 0, "first "));
  Fault lost = Fault::drop_connection();
  lost.apply = true;
  emulator->push_fault(RouteKind::end_upload, lost);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(fsync_errno(fh), EIO);
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(store_holds("first "));
  const std::vector<std::string> announced{std::to_string(emulator->find("/d/f")->id)};
  run(refresh_changed_nodes(*state, announced));

  const std::uint64_t second = open_ok("/d/f", kOpenReadWrite);
  EXPECT_EQ(session_of(second).get(), session_of(fh).get());
  ASSERT_TRUE(write_at(fh, 6, "second "));
  ASSERT_TRUE(write_at(second, 13, "third"));
  auto attr = run(get_node(*state, resolve("/d/f")));
  ASSERT_TRUE(attr) << attr.error();
  EXPECT_EQ(attr->size, 18u);
  auto bytes = read_at(second, 0, 64);
  EXPECT_EQ(bytes ? *bytes : "<failed>", "first second third");
  EXPECT_EQ(release_errno(fh), 0);
  EXPECT_EQ(release_errno(second), 0);
  EXPECT_TRUE(store_holds("first second third"));
  EXPECT_TRUE(fresh_read_ends_with("first second third"));
}

// A session whose upload failed may follow the newer version the store shows, but never by
// taking the place of a session that a later open made of that version (another client's,
// announced while this one was dirty): unfiled, that session would be left behind by a rename
// and its close would put the old name back.
TEST_F(UploadStages, AFailedUploadLeavesTheSessionOfTheVersionItFindsFiled) {
  const std::uint64_t first = open_ok("/d/f", kOpenReadWrite);
  ASSERT_TRUE(write_at(first, 0, "mine"));
  const std::uint64_t id = emulator->find("/d/f")->id;
  emulator->with_tree([](emulator::Tree& t) {
    t.put_object("/d/f", emulator::Body::bytes("their bytes"), "application/octet-stream", t.new_version_id());
  });
  ASSERT_EQ(emulator->find("/d/f")->id, id);
  run(refresh_changed_nodes(*state, std::vector<std::string>{std::to_string(id)}));
  const std::uint64_t second = open_ok("/d/f", kOpenReadWrite);
  ASSERT_NE(session_of(second).get(), session_of(first).get());
  ASSERT_TRUE(write_at(second, 0, "THEIR"));

  emulator->push_fault(RouteKind::end_upload, Fault::status(500));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(fsync_errno(first), EIO);
  ::testing::internal::GetCapturedStderr();
  const Ino d = resolve("/d");
  const auto renamed = run(fs::rename(*state, d, "f", d, "g"));
  EXPECT_TRUE(renamed) << renamed.error();
  EXPECT_EQ(release_errno(second), 0);
  EXPECT_EQ(release_errno(first), 0);
  EXPECT_FALSE(emulator->find("/d/f"));
  EXPECT_TRUE(emulator->find("/d/g"));
}

struct CrossedStage {
  const char* name;
  RouteKind stage;
  // The request whose connection the stage's call takes next: its answer is whole, and the
  // service then closes that connection as the call arrives on it, without reading the call.
  RouteKind before;
  std::size_t length;
};
std::ostream& operator<<(std::ostream& out, const CrossedStage& stage) { return out << stage.name; }

class ServerClosingAsTheCallArrives : public UploadStages, public ::testing::WithParamInterface<CrossedStage> {};

// A kept-alive connection that the service closes just as the next call goes out on it: the
// call never reached the service, so the sync must neither fail nor leave the file unsent.
TEST_P(ServerClosingAsTheCallArrives, TheSyncStillStoresTheFileOnce) {
  const auto& c = GetParam();
  const std::string body = local_bytes(c.length);
  const std::uint64_t fh = open_ok("/d/f", kTruncating);
  ASSERT_TRUE(write_whole(fh, body));
  emulator->push_fault(c.before, Fault::closing_after_answer());
  // A listing just before the sync leaves its connection on top of the idle ones.
  if (c.before == RouteKind::get_subtree) {
    ASSERT_TRUE(run(rest::get_subtree(state->remote, "/d")));
  }

  ::testing::internal::CaptureStderr();
  const Errno synced = fsync_errno(fh);
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(synced, 0) << printed;
  EXPECT_EQ(printed, "");
  EXPECT_TRUE(store_holds(body));
  EXPECT_FALSE(view(session_of(fh)).dirty);
  EXPECT_EQ(count(c.stage), 1u);
  EXPECT_EQ(release_errno(fh), 0);
  EXPECT_EQ(count(RouteKind::start_upload), 1u);
  EXPECT_TRUE(fresh_read_ends_with(body));
}

INSTANTIATE_TEST_SUITE_P(
    Stages, ServerClosingAsTheCallArrives,
    ::testing::Values(CrossedStage{"start_upload", RouteKind::start_upload, RouteKind::get_subtree, 5},
                      CrossedStage{"start_upload_of_an_empty_file", RouteKind::start_upload, RouteKind::get_subtree, 0},
                      // The last part's connection is the one handed back last.
                      CrossedStage{"end_upload", RouteKind::end_upload, RouteKind::part_put, 5}),
    [](const auto& info) { return std::string(info.param.name); });

class PartBoundary : public UploadStages, public ::testing::WithParamInterface<std::uint64_t> {};

TEST_P(PartBoundary, AFileOfThatLengthArrivesWhole) {
  const std::string body = local_bytes(GetParam());
  const std::uint64_t fh = open_ok("/d/f", kTruncating);
  ASSERT_TRUE(write_whole(fh, body));
  EXPECT_EQ(release_errno(fh), 0);
  EXPECT_TRUE(store_holds(body));
  EXPECT_EQ(count(RouteKind::part_put), transfer::plan_upload(GetParam()).part_count);
  auto attr = run(get_node(*state, resolve("/d/f")));
  ASSERT_TRUE(attr);
  EXPECT_EQ(attr->size, GetParam());
  EXPECT_TRUE(fresh_read_ends_with(body));
}

INSTANTIATE_TEST_SUITE_P(Lengths, PartBoundary, ::testing::Values(0, 1, kPart, kPart + 1));

struct HeldStage {
  const char* name;
  RouteKind kind;
};
std::ostream& operator<<(std::ostream& out, const HeldStage& stage) { return out << stage.name; }

class RemoteVersionDuringTheUpload : public UploadStages, public ::testing::WithParamInterface<HeldStage> {};

// Another client writes the file while the close's upload is held, and the change is announced
// (so the cache shows that client's version): the upload lands last, so its bytes are the file's.
TEST_P(RemoteVersionDuringTheUpload, TheUploadLandingLastIsWhatTheMountShows) {
  const std::string body = "the local bytes";
  const std::uint64_t fh = open_ok("/d/f", kTruncating);
  ASSERT_TRUE(write_at(fh, 0, body));
  auto gate = std::make_shared<Gate>();
  emulator->push_fault(GetParam().kind, Fault::stall(gate));
  auto closed = start(release(*state, 0, fh, 0));
  ASSERT_TRUE(gate->wait_arrived(1));

  const std::string node = std::to_string(emulator->find("/d/f")->id);
  emulator->with_tree([](emulator::Tree& tree) {
    tree.put_object("/d/f", emulator::Body::bytes("another client's longer body"), "text/plain",
                    tree.new_version_id());
  });
  run(refresh_changed_nodes(*state, std::vector<std::string>{node}));
  gate->open();
  ASSERT_TRUE(closed.get());

  EXPECT_TRUE(store_holds(body));
  for (const char* when : {"before", "after"}) {
    SCOPED_TRACE(std::string(when) + " the upload's own announcement");
    auto attr = run(get_node(*state, resolve("/d/f")));
    ASSERT_TRUE(attr);
    EXPECT_EQ(attr->size, body.size());
    EXPECT_TRUE(fresh_read_ends_with(body));
    run(refresh_changed_nodes(*state, std::vector<std::string>{node}));
  }
  EXPECT_EQ(count(RouteKind::start_upload), 1u);
}

INSTANTIATE_TEST_SUITE_P(Stages, RemoteVersionDuringTheUpload,
                         ::testing::Values(HeldStage{"start_upload", RouteKind::start_upload},
                                           HeldStage{"part", RouteKind::part_put},
                                           HeldStage{"end_upload", RouteKind::end_upload}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorn::fs::testing
