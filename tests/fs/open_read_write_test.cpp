// Opening, reading, writing, flushing and releasing files against the service emulator.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include <cerrno>

#include "fs/cache_refresh.hpp"
#include "fs/operations.hpp"
#include "fs/truncate.hpp"
#include "fs/session_fixture.hpp"
#include "support/eventually.hpp"
#include "tracing/capture.hpp"

namespace vorn::fs::testing {
namespace {

using emulator::Fault;
using emulator::Gate;
using emulator::RouteKind;
using tracing::CaptureSink;

constexpr std::string_view kBody = "hello, remote world";

class OpenFiles : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    emulator->add_dir("/d");
    emulator->add_file("/d/f", std::string(kBody));
  }

  // Operations under way on the handle; 0 while the table is busy.
  std::uint64_t in_flight(std::uint64_t fh) {
    auto table = state->table.try_read();
    if (!table) return 0;
    auto found = (*table)->file_handles.find(fh);
    return found == (*table)->file_handles.end() ? 0 : found->second->in_flight.load();
  }
};

TEST_F(OpenFiles, WriteFlushReopenReadsTheNewVersionFromTheSessionFiledUnderItsNewKey) {
  const std::string old_version = version_of("/d/f");
  const std::uint64_t fh = open_ok("/d/f");
  auto session = session_of(fh);
  ASSERT_EQ(write_at(fh, 0, "HELLO").value(), 5u);
  EXPECT_TRUE(view(session).dirty);

  ASSERT_EQ(fsync_errno(fh), 0);
  const std::string new_version = version_of("/d/f");
  EXPECT_NE(new_version, old_version);
  EXPECT_EQ(emulator->read_file("/d/f"), "HELLO, remote world");
  const SessionView after = view(session);
  EXPECT_FALSE(after.dirty);
  EXPECT_TRUE(after.written_empty);
  EXPECT_EQ(after.version, new_version);
  EXPECT_EQ(filed_under(SessionKey{"/d/f", emulator->find("/d/f")->id, new_version}), session);
  EXPECT_EQ(filed_under(SessionKey{"/d/f", emulator->find("/d/f")->id, old_version}), nullptr);

  // The cached slot took the new version, so a new open finds the same live session.
  const std::uint64_t again = open_ok("/d/f", 0);
  EXPECT_EQ(session_of(again), session);
  const auto downloads = count(RouteKind::blob_get);
  EXPECT_EQ(read_at(again, 0, 100).value(), "HELLO, remote world");
  EXPECT_EQ(count(RouteKind::blob_get), downloads) << "the flush completed the shared session";
  EXPECT_EQ(release_errno(fh), 0);
  EXPECT_EQ(release_errno(again), 0);
  EXPECT_EQ(count(RouteKind::start_upload), 1u) << "clean sessions upload nothing at release";
}

TEST_F(OpenFiles, TwoOpensOfOneVersionShareTheSessionAndSeeEachOthersWrites) {
  const std::uint64_t writer = open_ok("/d/f");
  const std::uint64_t reader = open_ok("/d/f", 0);
  EXPECT_EQ(reader, writer + 1);
  EXPECT_EQ(session_of(writer), session_of(reader));
  ASSERT_TRUE(write_at(writer, 7, "REMOTE"));
  EXPECT_EQ(read_at(reader, 0, 64).value(), "hello, REMOTE world");
  EXPECT_EQ(count(RouteKind::start_upload), 0u);
}

TEST_F(OpenFiles, AFreshOpenAfterTheLastHandleWentGetsAFreshSession) {
  const std::uint64_t first = open_ok("/d/f", 0);
  std::weak_ptr<SessionLock> gone = session_of(first);
  ASSERT_EQ(read_at(first, 0, 5).value(), "hello");
  ASSERT_EQ(release_errno(first), 0);
  // The read was answered once its own bytes were in; the file's download ends in a task of its
  // own, which lets the session go a moment later.
  EXPECT_TRUE(vorn::testing::eventually([&] { return gone.expired(); }));
  const SessionView fresh = view(session_of(open_ok("/d/f", 0)));
  EXPECT_FALSE(fresh.has_backing);
  EXPECT_FALSE(fresh.dirty);
  EXPECT_TRUE(fresh.written_empty);
}

// A clean handle's release and a write through another handle of the same file, queued in that
// order behind a reader: the release finds nothing to upload, and the write, made while the
// body is not yet local, is uploaded with the whole body by the writer's own release.
TEST_F(OpenFiles, ACleanCloseRacingAWriteOnAnotherHandleUploadsTheWholeBody) {
  const std::uint64_t reader = open_ok("/d/f", 0);
  const std::uint64_t writer = open_ok("/d/f");
  auto session = session_of(reader);
  auto holder = session->try_read();
  ASSERT_TRUE(holder);

  auto released = start(release(*state, 0, reader, 0));
  // Queued for the session: a waiting writer keeps new readers out.
  while (auto probe = session->try_read()) {
    probe.reset();
    std::this_thread::yield();
  }
  auto wrote = start(write(*state, 0, writer, 0, std::span<const char>("HELLO", 5)));
  // On its way to queue behind the release.
  while (in_flight(writer) == 0) std::this_thread::yield();
  holder.reset();
  ASSERT_TRUE(released.get());
  ASSERT_EQ(wrote.get().value(), 5u);
  EXPECT_EQ(release_errno(writer), 0);

  EXPECT_EQ(emulator->read_file("/d/f"), "HELLO, remote world");
  const std::uint64_t fresh = open_ok("/d/f", 0);
  EXPECT_EQ(read_at(fresh, 0, 100).value(), "HELLO, remote world");
}

TEST_F(OpenFiles, ReadsAnswerFromTheBackingFileWhenTheRangeIsLocal) {
  const std::uint64_t fh = open_ok("/d/f");
  ASSERT_TRUE(write_at(fh, 0, "0123456789"));
  struct Case {
    const char* name;
    std::uint64_t offset;
    std::uint32_t size;
    std::string expected;
    bool downloads;
  };
  const Case cases[] = {
      {"inside a written range", 2, 5, "23456", false},
      {"empty read", 4, 0, "", false},
      {"partly outside the written range", 8, 6, "89ote ", true},
      {"crossing the end of the file", 15, 100, "orld", false},
      {"at the end", kBody.size(), 10, "", false},
      {"past the end", 1000, 10, "", false},
  };
  for (const Case& c : cases) {
    const auto before = count(RouteKind::blob_get);
    EXPECT_EQ(read_at(fh, c.offset, c.size).value(), c.expected) << c.name;
    EXPECT_EQ(count(RouteKind::blob_get) > before, c.downloads) << c.name;
  }
  // The download left the locally written bytes alone.
  EXPECT_EQ(read_at(fh, 0, 100).value(), "0123456789ote world");
}

TEST_F(OpenFiles, AZeroByteReadWithoutABackingFileCompletesItFirst) {
  const std::uint64_t fh = open_ok("/d/f", 0);
  EXPECT_EQ(read_at(fh, 0, 0).value(), "");
  EXPECT_EQ(count(RouteKind::get_signed_url), 1u);
  EXPECT_TRUE(view(session_of(fh)).complete);
}

TEST_F(OpenFiles, ReadAndWriteRefuseWhatTheyCannotServe) {
  const std::uint64_t fh = open_ok("/d/f");
  auto capture = CaptureSink::install();
  EXPECT_EQ(read_at(fh, ~std::uint64_t{0} - 1, 4).error(), EIO);
  EXPECT_EQ(read_at(fh + 100, 0, 4).error(), EBADF);
  EXPECT_EQ(write_at(fh + 100, 0, "x").error(), EBADF);
  EXPECT_EQ(capture->events_with_message("no open handle for file handle").size(), 2u);

  const auto empty = write_at(fh, 3, "");
  EXPECT_EQ(empty.value(), 0u);
  EXPECT_FALSE(view(session_of(fh)).dirty) << "an empty write changes nothing";
}

TEST_F(OpenFiles, WritesThatTouchMergeAndAttributesFollowTheLocalLength) {
  const std::uint64_t fh = open_ok("/d/f");
  const Ino ino = resolve("/d/f");
  ASSERT_TRUE(write_at(fh, kBody.size(), "+1"));
  ASSERT_TRUE(write_at(fh, kBody.size() + 2, "+2"));
  {
    auto guard = session_of(fh)->try_read();
    ASSERT_TRUE(guard);
    EXPECT_EQ((**guard).written.ranges().size(), 1u);
    EXPECT_EQ((**guard).attr.size, kBody.size()) << "writes leave the session's attributes alone";
  }
  const std::uint64_t local = kBody.size() + 4;
  EXPECT_EQ(run(get_node_for_handle(*state, ino, fh))->size, local);
  EXPECT_EQ(run(get_node_for_handle(*state, ino, fh))->ino, ino);
  // A stat of the path between appends must not shrink the file the next append extends.
  EXPECT_EQ(run(get_node(*state, ino))->size, local);
  EXPECT_EQ(run(lookup_node(*state, resolve("/d"), "f"))->size, local);

  ASSERT_EQ(fsync_errno(fh), 0);
  EXPECT_EQ(emulator->read_file("/d/f"), std::string(kBody) + "+1+2");
  EXPECT_EQ(run(get_node(*state, ino))->size, local) << "the slot was renewed by the flush";
}

TEST_F(OpenFiles, AWriteDuringAnUploadWaitsForItAndLeavesTheSessionDirty) {
  const std::uint64_t fh = open_ok("/d/f");
  ASSERT_TRUE(write_at(fh, 0, "first"));
  auto gate = std::make_shared<Gate>();
  emulator->push_fault(RouteKind::part_put, Fault::stall(gate));
  auto flush = start(fsync(*state, 0, fh, true));
  ASSERT_TRUE(gate->wait_arrived(1));

  auto late = start(write(*state, 0, fh, 0, std::span<const char>("SECOND", 6)));
  // The write has counted itself in flight; it must now wait for the upload's session lock.
  auto h = handle(fh);
  while (h->in_flight.load() == 0 && !finished(late)) std::this_thread::yield();
  EXPECT_FALSE(finished(late));
  gate->open();
  ASSERT_TRUE(flush.get());
  ASSERT_EQ(late.get().value(), 6u);

  EXPECT_EQ(emulator->read_file("/d/f"), "first, remote world");
  EXPECT_TRUE(view(session_of(fh)).dirty);
  ASSERT_EQ(fsync_errno(fh), 0);
  EXPECT_EQ(emulator->read_file("/d/f"), "SECOND remote world");
}

// The split write a FUSE worker uses: with the session free it writes at once; during an
// upload it writes nothing and keeps its handle counted, so a release that comes before the
// write is finished waits for it and uploads its bytes.
TEST_F(OpenFiles, AWriteThatCannotTakeTheSessionAtOnceStaysCountedUntilFinished) {
  const std::uint64_t fh = open_ok("/d/f");
  auto h = handle(fh);
  auto at_once = run(try_write(*state, 0, fh, 0, std::span<const char>("first", 5)));
  ASSERT_TRUE(at_once);
  ASSERT_TRUE(std::holds_alternative<std::uint32_t>(*at_once));
  EXPECT_EQ(std::get<std::uint32_t>(*at_once), 5u);
  EXPECT_EQ(h->in_flight.load(), 0u);

  auto gate = std::make_shared<Gate>();
  emulator->push_fault(RouteKind::part_put, Fault::stall(gate));
  auto flush = start(fsync(*state, 0, fh, true));
  ASSERT_TRUE(gate->wait_arrived(1));

  const std::string late = "SECOND";
  auto attempt = run(try_write(*state, 0, fh, 0, std::span<const char>(late.data(), late.size())));
  ASSERT_TRUE(attempt);
  ASSERT_TRUE(std::holds_alternative<PendingWrite>(*attempt));
  EXPECT_EQ(h->in_flight.load(), 1u);
  gate->open();
  ASSERT_TRUE(flush.get());
  EXPECT_EQ(emulator->read_file("/d/f"), "first, remote world") << "the upload held the bytes before the write";
  EXPECT_FALSE(view(session_of(fh)).dirty) << "nothing written while the write waited";

  auto released = start(release(*state, 0, fh, 0));
  while (!h->closed.load()) std::this_thread::yield();
  EXPECT_FALSE(finished(released)) << "release went ahead of a counted write";
  auto written = run(finish_write(std::get<PendingWrite>(std::move(*attempt)), 0,
                                  std::span<const char>(late.data(), late.size())));
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, 6u);
  ASSERT_TRUE(released.get());
  EXPECT_EQ(h->in_flight.load(), 0u);
  EXPECT_EQ(emulator->read_file("/d/f"), "SECOND remote world");
}

TEST_F(OpenFiles, AFailedUploadLeavesTheSessionDirtyAndTheNextFlushUploads) {
  const std::uint64_t fh = open_ok("/d/f");
  ASSERT_TRUE(write_at(fh, 0, "J"));
  const std::string before = version_of("/d/f");
  emulator->push_fault(RouteKind::start_upload, Fault::status(500, "down"));
  EXPECT_EQ(fsync_errno(fh), EIO);
  const SessionView failed = view(session_of(fh));
  EXPECT_TRUE(failed.dirty);
  EXPECT_FALSE(failed.written_empty);
  EXPECT_EQ(failed.version, before);

  EXPECT_EQ(fsync_errno(fh), 0);
  EXPECT_EQ(emulator->read_file("/d/f"), "Jello, remote world");
  auto capture = CaptureSink::install();
  EXPECT_EQ(fsync_errno(fh), 0);
  EXPECT_TRUE(capture->event_with_message("fsync skipped clean session"));
  EXPECT_EQ(count(RouteKind::start_upload), 2u);
}

TEST_F(OpenFiles, ReleaseWaitsForAnOperationInFlightAndLateOperationsGetEbadf) {
  const std::uint64_t fh = open_ok("/d/f");
  ASSERT_TRUE(write_at(fh, 0, "W"));
  auto h = handle(fh);
  auto counted = run(lookup_open_handle(*state, fh));  // a read the front end has counted
  ASSERT_TRUE(counted);
  EXPECT_EQ(h->in_flight.load(), 1u);

  auto capture = CaptureSink::install();
  auto released = start(release(*state, 0, fh, 0));
  while (handle_listed(fh)) std::this_thread::yield();
  EXPECT_TRUE(h->closed.load());
  EXPECT_FALSE(finished(released));
  EXPECT_EQ(count(RouteKind::start_upload), 0u) << "nothing is flushed while the read runs";

  // Operations that arrive once release has begun are refused and count nothing.
  EXPECT_EQ(run(lookup_open_handle(*state, fh)).error(), EBADF);
  EXPECT_EQ(write_at(fh, 0, "x").error(), EBADF);
  EXPECT_EQ(run(fsync(*state, 0, fh, false)).error(), EBADF);
  EXPECT_EQ(release_errno(fh), EBADF);
  EXPECT_EQ(h->in_flight.load(), 1u);

  tracing::event(tracing::Level::Info, tracing::kDefaultTarget, "read replied");
  counted->guard.reset();
  EXPECT_EQ(h->in_flight.load(), 0u);
  ASSERT_TRUE(released.get());
  EXPECT_EQ(emulator->read_file("/d/f"), "Wello, remote world");
  // Release completed the dirty file only once the read had replied.
  std::vector<std::string> order;
  for (const auto& e : capture->events()) {
    if (e.message == "read replied" || e.message == "backing file download start") order.push_back(e.message);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"read replied", "backing file download start"}));
}

TEST_F(OpenFiles, AReadCountedBeforeItsReleaseBeganStillReads) {
  const std::uint64_t fh = open_ok("/d/f", 0);
  auto counted = run(lookup_open_handle(*state, fh));  // the front end's handle check
  ASSERT_TRUE(counted);
  auto released = start(release(*state, 0, fh, 0));
  while (handle_listed(fh)) std::this_thread::yield();
  // The handle is out of the table and its release waits for this read, which must still read.
  auto bytes = run(read(*state, 0, *counted, 0, 100));
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), kBody);
  EXPECT_FALSE(finished(released));
  counted->guard.reset();
  EXPECT_TRUE(released.get());
}

TEST_F(OpenFiles, AReleaseThatNobodyAwaitsEndsTheHandleAndDropsItsResult) {
  const std::uint64_t fh = open_ok("/d/f", 0);
  run(release_and_forget(state, 0, fh, 0));
  EXPECT_FALSE(handle_listed(fh));
  run(release_and_forget(state, 0, fh, 0));  // EBADF, dropped
  EXPECT_EQ(count(RouteKind::start_upload), 0u);
}

TEST_F(OpenFiles, AClosedHandleStillInTheTableIsRefusedWithoutCounting) {
  const std::uint64_t fh = open_ok("/d/f");
  auto h = handle(fh);
  h->closed.store(true);
  EXPECT_EQ(run(lookup_open_handle(*state, fh)).error(), EBADF);
  EXPECT_EQ(h->in_flight.load(), 0u);
  EXPECT_EQ(release_errno(fh), EBADF) << "release of a handle already closed";
}

TEST_F(OpenFiles, HandleNumbersRiseByOneAcrossFilesAndDirectories) {
  const std::uint64_t a = open_ok("/d/f", 0);
  auto dir = run(opendir(*state, resolve("/d")));
  ASSERT_TRUE(dir);
  const std::uint64_t b = open_ok("/d/f", 0);
  EXPECT_EQ(*dir, a + 1);
  EXPECT_EQ(b, a + 2);
}

// An open with O_TRUNC while the file's body is still being fetched: the download is withdrawn,
// so it writes nothing of the old body into the cut file, and whoever waited for it finds the
// file complete as it is now. Each case's caller is waiting for the held download when the
// truncating open comes, and must go on without an error, on the truncated file and what is
// written into it afterwards ("new").
using Waiter = boost::asio::awaitable<Expected<void, Errno>>;

struct WaiterCase {
  const char* name;
  // Waits for the download (which it starts) on a handle of its own, and releases it.
  std::function<Waiter(FsState&, Ino)> wait;
  // Answered before the withdrawn download ends (it is still held then).
  bool answered_while_held;
  // What the store holds once every handle is closed.
  std::string stored;
};

void PrintTo(const WaiterCase& c, std::ostream* os) { *os << c.name; }

class TruncatingOpenDuringADownload : public OpenFiles, public ::testing::WithParamInterface<WaiterCase> {};

TEST_P(TruncatingOpenDuringADownload, FailsNobodyWaitingForIt) {
  const WaiterCase& c = GetParam();
  const Ino ino = resolve("/d/f");
  auto gate = std::make_shared<Gate>();
  emulator->push_fault(RouteKind::blob_get, Fault::stall(gate));
  auto waiting = start(c.wait(*state, ino));
  ASSERT_TRUE(gate->wait_arrived(1)) << "the download is under way";

  const std::uint64_t truncating = open_ok("/d/f", kOpenReadWrite | kOpenTruncate);
  EXPECT_EQ(run(get_node_for_handle(*state, 0, truncating))->size, 0u);
  EXPECT_EQ(run(get_node(*state, ino))->size, 0u);
  ASSERT_EQ(write_at(truncating, 0, "new").value(), 3u);
  if (c.answered_while_held) {
    // Only keeps a broken build from hanging.
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  }
  gate->open();
  const auto waited = waiting.get();
  EXPECT_TRUE(waited) << "errno " << waited.error();

  EXPECT_EQ(release_errno(truncating), 0);
  EXPECT_TRUE(vorn::testing::eventually([&] {
    auto table = state->table.try_read();
    return table && (*table)->file_handles.empty();
  })) << "every handle is released";
  EXPECT_EQ(emulator->read_file("/d/f"), c.stored);
  const std::uint64_t fresh = open_ok("/d/f", 0);
  EXPECT_EQ(read_at(fresh, 0, 100).value(), c.stored);
}

template <class Call>
Waiter on_own_handle(FsState& state, Ino ino, std::int32_t flags, Call call) {
  auto opened = co_await open(state, ino, flags);
  if (!opened) co_return unexpected(opened.error());
  auto done = co_await call(state, ino, *opened);
  auto released = co_await release(state, ino, opened->fh, flags);
  if (!done) co_return done;
  co_return released;
}

Waiter read_past_the_new_bytes(FsState& state, Ino ino, OpenedFile& opened) {
  auto handle = co_await lookup_open_handle(state, opened.fh);
  if (!handle) co_return unexpected(handle.error());
  // Past the 3 bytes written after the truncation, whether they are in by then or not.
  auto bytes = co_await read(state, ino, *handle, 3, 100);
  if (!bytes) co_return unexpected(bytes.error());
  if (!bytes->empty()) co_return unexpected(EBADMSG);
  co_return Expected<void, Errno>{};
}

Waiter write_and_sync(FsState& state, Ino ino, OpenedFile& opened) {
  const std::string_view x = "X";
  auto written = co_await write(state, ino, opened.fh, 2, std::span<const char>(x.data(), x.size()));
  if (!written) co_return unexpected(written.error());
  co_return co_await fsync(state, ino, opened.fh, true);
}

Waiter truncate_to_five(FsState& state, Ino ino, OpenedFile& opened) {
  auto attr = co_await truncate(state, ino, 5, opened.fh);
  if (!attr) co_return unexpected(attr.error());
  if (attr->size != 5) co_return unexpected(EBADMSG);
  co_return Expected<void, Errno>{};
}

// The open's descriptor must hold the whole file as it is then.
Waiter passthrough_open(FsState& state, Ino ino) {
  state.passthrough = true;
  auto opened = co_await open(state, ino, 0);
  if (!opened) co_return unexpected(opened.error());
  char buffer[16] = {};
  const bool whole = opened->passthrough() && ::pread(opened->passthrough_fd.get(), buffer, sizeof buffer, 0) == 3 &&
                     std::string_view(buffer, 3) == "new";
  auto released = co_await release(state, ino, opened->fh, 0);
  if (!whole) co_return unexpected(EBADMSG);
  co_return released;
}

const WaiterCase kWaiterCases[] = {
    {"a_read_that_started_it",
     [](FsState& state, Ino ino) { return on_own_handle(state, ino, 0, read_past_the_new_bytes); }, true, "new"},
    {"the_sync_of_a_written_file",
     [](FsState& state, Ino ino) { return on_own_handle(state, ino, kOpenReadWrite, write_and_sync); }, false, "new"},
    {"a_truncation_through_a_handle",
     [](FsState& state, Ino ino) { return on_own_handle(state, ino, kOpenReadWrite, truncate_to_five); }, false,
     std::string("new\0\0", 5)},
    {"a_passthrough_open", passthrough_open, false, "new"},
};

INSTANTIATE_TEST_SUITE_P(Cases, TruncatingOpenDuringADownload, ::testing::ValuesIn(kWaiterCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(OpenFiles, OpenRefusesWhatIsNotAFile) {
  emulator->add_file("/d/gone", "x");
  const Ino gone = resolve("/d/gone");
  emulator->remove("/d/gone");
  // Without its slot the path is listed afresh at open, and found absent.
  {
    auto table = state->table.try_write();
    ASSERT_TRUE(table);
    ASSERT_TRUE(invalidate_subtree(**table, gone, false));
  }
  struct Case {
    const char* name;
    Ino ino;
    Errno expected;
  };
  const Case cases[] = {
      {"a directory", resolve("/d"), EISDIR},
      {"a path gone remotely", gone, ENOENT},
      {"an inode without a path", 9999, EIO},
  };
  for (const Case& c : cases) {
    auto opened = run(open(*state, c.ino, 0));
    ASSERT_FALSE(opened) << c.name;
    EXPECT_EQ(opened.error(), c.expected) << c.name;
  }
  auto table = state->table.try_read();
  EXPECT_TRUE((*table)->file_handles.empty()) << "no failed open leaves a handle behind";
}

// One table of flag cases for the read-only mask 0x643 and the passthrough mask 0x203.
struct FlagCase {
  const char* name;
  std::int32_t flags;
  bool refused_when_read_only;
  bool takes_passthrough;
};
const FlagCase kFlagCases[] = {
    {"read only", O_RDONLY, false, true},
    {"write only", O_WRONLY, true, false},
    {"read write", O_RDWR, true, false},
    {"create", O_CREAT, true, true},
    {"truncate", O_TRUNC, true, false},
    {"append", O_APPEND, true, true},
    {"read only with truncate", O_RDONLY | O_TRUNC, true, false},
    {"nonblocking", O_NONBLOCK, false, true},
    {"direct", O_DIRECT, false, true},
};

class OpenFlags : public OpenFiles, public ::testing::WithParamInterface<FlagCase> {};

TEST_P(OpenFlags, OnAReadOnlyMount) {
  auto read_only_state = make_fs_state(services(), true);
  std::swap(state, read_only_state);
  const FlagCase& c = GetParam();
  for (const Ino ino : {resolve("/d/f"), Ino{424242}}) {
    const auto listings = count(RouteKind::get_subtree);
    auto opened = run(open(*state, ino, c.flags));
    if (c.refused_when_read_only) {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error(), EPERM) << "even for an inode that does not exist";
      EXPECT_EQ(count(RouteKind::get_subtree), listings) << "refused before any cache access";
    } else if (ino != 424242) {
      ASSERT_TRUE(opened);
      EXPECT_FALSE(opened->passthrough());
    }
  }
}

TEST_P(OpenFlags, WithPassthroughGranted) {
  state->passthrough = true;
  const FlagCase& c = GetParam();
  auto opened = run(open(*state, resolve("/d/f"), c.flags));
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->passthrough(), c.takes_passthrough);
  if (!c.takes_passthrough) {
    EXPECT_EQ(count(RouteKind::blob_get), 0u) << "only the passthrough road downloads at open";
    return;
  }
  // The duplicate holds the whole body and is not inherited across exec.
  char buffer[64] = {};
  EXPECT_EQ(::pread(opened->passthrough_fd.get(), buffer, sizeof buffer, 0), static_cast<ssize_t>(kBody.size()));
  EXPECT_EQ(std::string_view(buffer, kBody.size()), kBody);
  EXPECT_NE(::fcntl(opened->passthrough_fd.get(), F_GETFD) & FD_CLOEXEC, 0);
  const auto downloads = count(RouteKind::blob_get);
  auto second = run(open(*state, resolve("/d/f"), c.flags));
  ASSERT_TRUE(second && second->passthrough());
  EXPECT_EQ(count(RouteKind::blob_get), downloads) << "the shared session is complete already";
}

INSTANTIATE_TEST_SUITE_P(Masks, OpenFlags, ::testing::ValuesIn(kFlagCases),
                         [](const auto& info) {
                           std::string name = info.param.name;
                           for (char& ch : name) {
                             if (ch == ' ') ch = '_';
                           }
                           return name;
                         });

TEST_F(OpenFiles, AFailedPassthroughDownloadReleasesTheNewHandle) {
  state->passthrough = true;
  for (int i = 0; i < 3; ++i) emulator->push_fault(RouteKind::blob_get, Fault::status(500));
  auto opened = run(open(*state, resolve("/d/f"), O_RDONLY));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), EIO);
  auto table = state->table.try_read();
  EXPECT_TRUE((*table)->file_handles.empty());
}

// ---- opens bound to one session ----

// The front end's registration reads one session's backing file; an open that would reach any
// other session is refused before it makes a handle, truncates, marks dirty or uploads.
TEST_F(OpenFiles, AnOpenBoundToAnotherSessionChangesNothing) {
  const std::uint64_t reader = open_ok("/d/f", O_RDONLY);
  auto old_session = session_of(reader);
  emulator->add_file("/d/f", "second version");
  run(clear_inode_slots(*state));
  const Ino ino = resolve("/d/f");
  const auto changes = count(RouteKind::start_upload);

  for (const auto& only : {old_session, std::shared_ptr<SessionLock>()}) {
    OpenConditions conditions{.only_session = only, .unseen_writes = true};
    auto opened = run(open(*state, ino, O_WRONLY | O_TRUNC, conditions));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), EBUSY);
  }
  {
    auto table = state->table.try_read();
    ASSERT_TRUE(table);
    EXPECT_EQ((*table)->file_handles.size(), 1u) << "only the reader's handle";
    EXPECT_EQ(find_session(**table, SessionKey{"/d/f", emulator->find("/d/f")->id, version_of("/d/f")}), nullptr);
  }
  EXPECT_FALSE(view(old_session).dirty);
  EXPECT_EQ(run(get_node(*state, ino))->size, std::string("second version").size());
  EXPECT_EQ(release_errno(reader), 0);
  EXPECT_EQ(count(RouteKind::start_upload), changes);
  EXPECT_EQ(emulator->read_file("/d/f"), "second version");
}

struct UnseenCase {
  const char* label;
  bool change_backing_file;  // as a store through the kernel's mapping of it would
};

class UnseenChanges : public OpenFiles, public ::testing::WithParamInterface<UnseenCase> {};

// A handle whose changes bypass the core: a flush uploads when the backing file changed since
// the last upload, and nothing when it did not, also after that handle is released.
TEST_P(UnseenChanges, AreUploadedExactlyWhenTheBackingFileChanged) {
  state->passthrough = true;
  auto reader = run(open(*state, resolve("/d/f"), O_RDONLY));
  ASSERT_TRUE(reader && reader->passthrough());
  auto session = session_of(reader->fh);
  OpenConditions conditions{.only_session = session, .unseen_writes = true};
  auto writer = run(open(*state, resolve("/d/f"), O_RDWR, conditions));
  ASSERT_TRUE(writer) << writer.error();
  EXPECT_EQ(session_of(writer->fh), session);

  std::string expected(kBody);
  if (GetParam().change_backing_file) {
    ASSERT_EQ(::pwrite(reader->passthrough_fd.get(), "HELLO", 5, 0), 5);
    expected.replace(0, 5, "HELLO");
  }
  EXPECT_EQ(fsync_errno(writer->fh), 0);
  const std::uint64_t uploads = GetParam().change_backing_file ? 1u : 0u;
  EXPECT_EQ(count(RouteKind::start_upload), uploads);
  EXPECT_EQ(emulator->read_file("/d/f"), expected);
  // Nothing changed since: neither the next flush nor the release uploads again.
  EXPECT_EQ(fsync_errno(reader->fh), 0);
  EXPECT_EQ(release_errno(writer->fh), 0);
  EXPECT_EQ(release_errno(reader->fh), 0);
  EXPECT_EQ(count(RouteKind::start_upload), uploads);
}

INSTANTIATE_TEST_SUITE_P(Cases, UnseenChanges,
                         ::testing::Values(UnseenCase{"changed", true}, UnseenCase{"unchanged", false}),
                         [](const auto& info) { return std::string(info.param.label); });

// A change made after the writer's last flush, through a mapping still in place until its
// release, is uploaded by that release.
TEST_F(OpenFiles, UnseenChangesAfterTheLastFlushAreUploadedAtRelease) {
  state->passthrough = true;
  auto reader = run(open(*state, resolve("/d/f"), O_RDONLY));
  ASSERT_TRUE(reader && reader->passthrough());
  auto session = session_of(reader->fh);
  auto writer = run(open(*state, resolve("/d/f"), O_RDWR, OpenConditions{.only_session = session, .unseen_writes = true}));
  ASSERT_TRUE(writer) << writer.error();
  ASSERT_EQ(::pwrite(reader->passthrough_fd.get(), "HELLO", 5, 0), 5);
  EXPECT_EQ(fsync_errno(writer->fh), 0);
  ASSERT_EQ(::pwrite(reader->passthrough_fd.get(), "WORLD", 5, 14), 5);
  EXPECT_EQ(release_errno(writer->fh), 0);
  EXPECT_EQ(emulator->read_file("/d/f"), "HELLO, remote WORLD");
  EXPECT_EQ(count(RouteKind::start_upload), 2u);
  EXPECT_EQ(release_errno(reader->fh), 0);
  EXPECT_EQ(count(RouteKind::start_upload), 2u);
}


// Stores through a shared mapping of the backing file, as the kernel makes them for a writer
// that shares the reader's registration, that no stamp of the file shows: the release of the
// session's last handle compares the content and uploads.
class MappedStores;

struct MappedStoreCase {
  const char* label;
  // Between the writer's open and the reader's release, given a mapping of the backing file.
  std::function<void(MappedStores&, std::uint64_t writer, char* mapped)> steps;
  std::string expected;
  std::uint64_t uploads;
};

class MappedStores : public OpenFiles, public ::testing::WithParamInterface<MappedStoreCase> {
 public:
  using OpenFiles::fsync_errno;
  using OpenFiles::release_errno;
  std::string stored() { return emulator->read_file("/d/f").value_or("<absent>"); }
};

TEST_P(MappedStores, ReachTheStoreAtTheLastRelease) {
  state->passthrough = true;
  auto reader = run(open(*state, resolve("/d/f"), O_RDONLY));
  ASSERT_TRUE(reader && reader->passthrough());
  auto writer = run(open(*state, resolve("/d/f"), O_RDWR,
                         OpenConditions{.only_session = session_of(reader->fh), .unseen_writes = true}));
  ASSERT_TRUE(writer) << writer.error();
  void* mapped = ::mmap(nullptr, kBody.size(), PROT_READ | PROT_WRITE, MAP_SHARED, reader->passthrough_fd.get(), 0);
  ASSERT_NE(mapped, MAP_FAILED) << std::strerror(errno);
  GetParam().steps(*this, writer->fh, static_cast<char*>(mapped));
  ::munmap(mapped, kBody.size());

  EXPECT_EQ(release_errno(reader->fh), 0);
  EXPECT_EQ(emulator->read_file("/d/f"), GetParam().expected);
  EXPECT_EQ(count(RouteKind::start_upload), GetParam().uploads);
  const std::uint64_t fresh = open_ok("/d/f", O_RDONLY);
  EXPECT_EQ(read_at(fresh, 0, 100).value(), GetParam().expected);
  EXPECT_EQ(release_errno(fresh), 0);
  EXPECT_EQ(count(RouteKind::start_upload), GetParam().uploads);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MappedStores,
    ::testing::Values(
        // The second store finds its page still dirty and writable: no fault, no new stamp.
        MappedStoreCase{"store_sync_store",
                        [](MappedStores& test, std::uint64_t writer, char* mapped) {
                          std::memcpy(mapped, "HELLO", 5);
                          EXPECT_EQ(test.fsync_errno(writer), 0);
                          std::memcpy(mapped + 14, "WORLD", 5);
                          EXPECT_EQ(test.release_errno(writer), 0);
                        },
                        "HELLO, remote WORLD", 2},
        // A sync of the writer's handle takes them too.
        MappedStoreCase{"store_sync_store_sync",
                        [](MappedStores& test, std::uint64_t writer, char* mapped) {
                          std::memcpy(mapped, "HELLO", 5);
                          EXPECT_EQ(test.fsync_errno(writer), 0);
                          std::memcpy(mapped + 14, "WORLD", 5);
                          EXPECT_EQ(test.fsync_errno(writer), 0);
                          EXPECT_EQ(test.stored(), "HELLO, remote WORLD");
                          EXPECT_EQ(test.release_errno(writer), 0);
                        },
                        "HELLO, remote WORLD", 2},
        // The writer's handle is released before the store; its mapping is not.
        MappedStoreCase{"store_after_release",
                        [](MappedStores& test, std::uint64_t writer, char* mapped) {
                          EXPECT_EQ(test.release_errno(writer), 0);
                          std::memcpy(mapped + 14, "WORLD", 5);
                        },
                        "hello, remote WORLD", 1},
        // Nothing stored: nothing uploaded.
        MappedStoreCase{"loads_only",
                        [](MappedStores& test, std::uint64_t writer, char* mapped) {
                          EXPECT_EQ(*static_cast<volatile char*>(mapped), 'h');
                          EXPECT_EQ(test.release_errno(writer), 0);
                        },
                        std::string(kBody), 0}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace vorn::fs::testing
