// Reads of a file whose body is still arriving: each read waits for its own range only, the
// rest of the body goes on arriving after it, and what the download does later (finish, fail)
// reaches the reads that still wait. The body's first attempt is cut after kCutAfter bytes, so
// those bytes are in the file while the retry is held at a gate.
#include <cerrno>
#include <chrono>
#include <future>
#include <string>

#include "emulator/generated_body.hpp"
#include "fs/remote_changes.hpp"
#include "fs/session_fixture.hpp"
#include "fs/truncate.hpp"
#include "support/eventually.hpp"
#include "tracing/capture.hpp"

namespace vorn::fs::testing {
namespace {

using emulator::BodyShape;
using emulator::Fault;
using emulator::Gate;
using emulator::generated_bytes;
using emulator::RouteKind;
using vorn::testing::eventually;

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kSize = 4 * kMiB;
constexpr std::uint64_t kCutAfter = kMiB;
constexpr std::uint64_t kSeed = 7;
constexpr std::uint32_t kReadSize = 64 * 1024;
// Only keeps a broken build from hanging; nothing here depends on timing.
constexpr auto kHangGuard = std::chrono::seconds(60);

class ReadsDuringADownload : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    emulator->add_generated_file("/big.bin", kSize, kSeed);
    held = std::make_shared<Gate>();
  }

  // The first attempt brings kCutAfter bytes and breaks; the retry waits at `held`, then ends
  // as `retry` says.
  void cut_then_hold(Fault retry) {
    emulator->fault_nth(RouteKind::blob_get, 1, Fault::blob(BodyShape::cut_after, kCutAfter));
    retry.gate = held;
    emulator->fault_nth(RouteKind::blob_get, 2, std::move(retry));
  }

  std::future<Expected<std::vector<char>, Errno>> start_read(std::uint64_t fh, std::uint64_t offset) {
    auto handle = run(lookup_open_handle(*state, fh));
    EXPECT_TRUE(handle);
    return start([](std::shared_ptr<FsState> state, CountedHandle handle, std::uint64_t offset)
                     -> boost::asio::awaitable<Expected<std::vector<char>, Errno>> {
      co_return co_await read(*state, 0, handle, offset, kReadSize);
    }(state, std::move(*handle), offset));
  }

  static Expected<std::string, Errno> result_of(std::future<Expected<std::vector<char>, Errno>>& pending) {
    if (pending.wait_for(kHangGuard) != std::future_status::ready) return unexpected(ETIMEDOUT);
    auto bytes = pending.get();
    if (!bytes) return unexpected(bytes.error());
    return std::string(bytes->begin(), bytes->end());
  }

  // Opens the file with `flags` and reads its head, which the body's first answer brings;
  // returns once the rest of the body waits at the gate.
  std::uint64_t open_and_read_the_head(std::int32_t flags) {
    const std::uint64_t fh = open_ok("/big.bin", flags);
    auto first = start_read(fh, 0);
    const auto head = result_of(first);
    EXPECT_TRUE(head && *head == generated_bytes(kSeed, 0, kReadSize));
    EXPECT_TRUE(held->wait_arrived(1)) << "the rest of the body is still on its way";
    return fh;
  }

  std::shared_ptr<Gate> held;
};

struct ArrivingCase {
  const char* name;
  // A local write made before the download starts, or none.
  std::uint64_t write_at;
  std::string local;
};

class ArrivingBody : public ReadsDuringADownload, public ::testing::WithParamInterface<ArrivingCase> {};

// What the file holds: the remote body with the local write on top.
std::string expected_bytes(const ArrivingCase& c, std::uint64_t offset, std::uint64_t size) {
  std::string bytes = generated_bytes(kSeed, offset, size);
  for (std::uint64_t i = 0; i < c.local.size(); ++i) {
    const std::uint64_t at = c.write_at + i;
    if (at >= offset && at < offset + size) bytes[at - offset] = c.local[i];
  }
  return bytes;
}

TEST_P(ArrivingBody, AReadIsAnsweredOnceItsOwnRangeIsInAndTheRestFollows) {
  const ArrivingCase& c = GetParam();
  cut_then_hold(Fault{});
  const std::uint64_t fh = open_ok("/big.bin");
  if (!c.local.empty()) {
    ASSERT_EQ(write_at(fh, static_cast<std::int64_t>(c.write_at), c.local).value(), c.local.size());
  }

  auto first = start_read(fh, 0);
  EXPECT_EQ(result_of(first).value(), expected_bytes(c, 0, kReadSize));
  ASSERT_TRUE(held->wait_arrived(1)) << "the rest of the body is still on its way";
  EXPECT_FALSE(view(session_of(fh)).complete);

  // Past what has arrived: this read waits for the held bytes and joins the running download.
  auto later = start_read(fh, 3 * kMiB);
  held->open();
  EXPECT_EQ(result_of(later).value(), expected_bytes(c, 3 * kMiB, kReadSize));

  ASSERT_TRUE(downloaded(session_of(fh)));
  EXPECT_EQ(read_at(fh, 0, static_cast<std::uint32_t>(kSize)).value(), expected_bytes(c, 0, kSize));
  EXPECT_EQ(emulator->request_count(RouteKind::get_signed_url), 1u) << "one download served every read";
  EXPECT_EQ(emulator->request_count(RouteKind::blob_get), 2u);
}

const ArrivingCase kArrivingCases[] = {
    {"remote_bytes_only", 0, ""},
    {"local_write_inside_the_arrived_bytes", 100, std::string(200, 'L')},
    {"local_write_inside_the_held_bytes", 3 * kMiB + 10, std::string(300, 'L')},
};

INSTANTIATE_TEST_SUITE_P(Cases, ArrivingBody, ::testing::ValuesIn(kArrivingCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReadsDuringADownload, ADownloadThatFailsLaterFailsOnlyTheReadsStillWaiting) {
  cut_then_hold(Fault::status(500));
  emulator->fault_nth(RouteKind::blob_get, 3, Fault::status(500));
  const std::uint64_t fh = open_and_read_the_head(0);
  ASSERT_FALSE(HasFailure());
  auto waiting = start_read(fh, 3 * kMiB);
  held->open();
  EXPECT_EQ(result_of(waiting).error(), EIO);

  // Nothing of the failed download counts any more: the next read starts a new one.
  EXPECT_EQ(read_at(fh, 0, kReadSize).value(), generated_bytes(kSeed, 0, kReadSize));
  EXPECT_EQ(read_at(fh, 3 * kMiB, kReadSize).value(), generated_bytes(kSeed, 3 * kMiB, kReadSize));
  EXPECT_EQ(emulator->request_count(RouteKind::get_signed_url), 2u);
}

TEST_F(ReadsDuringADownload, AReadPastTheEndIsAnsweredWithoutWaitingForTheBody) {
  cut_then_hold(Fault{});
  const std::uint64_t fh = open_and_read_the_head(0);
  ASSERT_FALSE(HasFailure());

  auto at_end = start_read(fh, kSize);
  EXPECT_EQ(result_of(at_end).value(), "");
  held->open();
  ASSERT_TRUE(downloaded(session_of(fh)));
}

// The download a read started goes on after the read is answered, but once the file's last
// handle has closed with nothing to upload, nobody needs the rest: it stops at its next chunk,
// without a retry, and leaves the file incomplete. A later open fetches the body afresh.
TEST_F(ReadsDuringADownload, TheLastCloseStopsTheDownloadThatAReadStartedAndAReopenFetchesAfresh) {
  cut_then_hold(Fault{});
  const std::uint64_t fh = open_and_read_the_head(0);
  ASSERT_FALSE(HasFailure());
  const std::shared_ptr<SessionLock> session = session_of(fh);

  ASSERT_EQ(release_errno(fh), 0);
  held->open();
  // The held answer's first chunk is refused, and the download ends there.
  ASSERT_TRUE(eventually([&] {
    auto guard = session->try_read();
    return guard && (*guard)->backing && !(*guard)->backing->active_download;
  }));
  EXPECT_FALSE(view(session).complete) << "the rest of the body was fetched for nobody";
  EXPECT_EQ(emulator->request_count(RouteKind::blob_get), 2u) << "a stopped download is not retried";

  const std::uint64_t again = open_ok("/big.bin", 0);
  EXPECT_EQ(read_at(again, 3 * kMiB, kReadSize).value(), generated_bytes(kSeed, 3 * kMiB, kReadSize));
  EXPECT_EQ(read_at(again, 0, static_cast<std::uint32_t>(kSize)).value(), generated_bytes(kSeed, 0, kSize));
  EXPECT_EQ(emulator->request_count(RouteKind::get_signed_url), 2u);
  EXPECT_EQ(release_errno(again), 0);
}

// An open that comes while the stopped download is still held joins it with a read of held
// bytes; when the download ends, that read starts it again instead of taking the stop as its
// failure.
TEST_F(ReadsDuringADownload, AReadThatJoinedAStoppedDownloadStartsItAgain) {
  cut_then_hold(Fault{});
  const std::uint64_t fh = open_and_read_the_head(0);
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(release_errno(fh), 0);

  const std::uint64_t again = open_ok("/big.bin", 0);
  auto capture = tracing::CaptureSink::install();
  auto waiting = start_read(again, 3 * kMiB);
  // On its way to join the held download before the gate opens.
  ASSERT_TRUE(eventually([&] { return capture->events_with_message("read needs backing download").size() == 1; }));
  held->open();
  const auto answered = result_of(waiting);
  ASSERT_TRUE(answered) << "errno " << answered.error();
  EXPECT_EQ(*answered, generated_bytes(kSeed, 3 * kMiB, kReadSize));
  EXPECT_EQ(read_at(again, 0, static_cast<std::uint32_t>(kSize)).value(), generated_bytes(kSeed, 0, kSize));
  EXPECT_EQ(emulator->request_count(RouteKind::get_signed_url), 2u) << "the stopped download, then a new one";
  EXPECT_EQ(release_errno(again), 0);
}

// A read waiting for bytes of the download goes on as soon as its range is in the backing file,
// whoever put it there: here a local write, while the download itself stays held.
TEST_F(ReadsDuringADownload, AReadWaitingForBytesThatALocalWritePutsInGoesOnWithoutTheDownload) {
  cut_then_hold(Fault{});
  const std::uint64_t fh = open_and_read_the_head(kOpenReadWrite);
  ASSERT_FALSE(HasFailure());

  auto capture = tracing::CaptureSink::install();
  auto waiting = start_read(fh, 3 * kMiB);
  // Waits for the download until the write below: its range is among the held bytes.
  ASSERT_TRUE(eventually([&] { return capture->events_with_message("read needs backing download").size() == 1; }));
  const std::string local(kReadSize, 'W');
  ASSERT_EQ(write_at(fh, static_cast<std::int64_t>(3 * kMiB), local).value(), kReadSize);
  const auto answered = result_of(waiting);
  held->open();
  ASSERT_TRUE(answered) << "errno " << answered.error();
  EXPECT_EQ(*answered, local);
  ASSERT_TRUE(downloaded(session_of(fh)));
  EXPECT_EQ(read_at(fh, 3 * kMiB - 1, 2).value(), generated_bytes(kSeed, 3 * kMiB - 1, 1) + "W");
}

// Another client writes a new version while the body of the version open here is still on its
// way, and the change subscription announces it. The open handle goes on reading the version it
// opened, whole, and so do its attributes; a fresh open and the file's attributes show the new
// version. Nothing is uploaded.
TEST_F(ReadsDuringADownload, ANewRemoteVersionDuringTheDownloadLeavesTheOpenHandleOnItsOwn) {
  cut_then_hold(Fault{});
  const std::uint64_t fh = open_and_read_the_head(0);
  ASSERT_FALSE(HasFailure());
  const Ino ino = resolve("/big.bin");

  constexpr std::uint64_t kNewSize = 3 * kMiB;
  constexpr std::uint64_t kNewSeed = 11;
  const std::string node = std::to_string(emulator->find("/big.bin")->id);
  emulator->add_generated_file("/big.bin", kNewSize, kNewSeed);
  run(refresh_changed_nodes(*state, std::vector<std::string>{node}));
  EXPECT_EQ(run(get_node(*state, ino)).value().size, kNewSize);

  const std::uint64_t fresh = open_ok("/big.bin", 0);
  EXPECT_NE(session_of(fresh), session_of(fh));
  EXPECT_EQ(read_at(fresh, 2 * kMiB, kReadSize).value(), generated_bytes(kNewSeed, 2 * kMiB, kReadSize));
  EXPECT_EQ(run(get_node_for_handle(*state, ino, fresh)).value().size, kNewSize);

  auto waiting = start_read(fh, 3 * kMiB);
  held->open();
  EXPECT_EQ(result_of(waiting).value(), generated_bytes(kSeed, 3 * kMiB, kReadSize));
  ASSERT_TRUE(downloaded(session_of(fh)));
  EXPECT_TRUE(read_at(fh, 0, static_cast<std::uint32_t>(kSize)).value() == generated_bytes(kSeed, 0, kSize));
  EXPECT_EQ(run(get_node_for_handle(*state, ino, fh)).value().size, kSize);

  EXPECT_EQ(release_errno(fh), 0);
  EXPECT_EQ(release_errno(fresh), 0);
  EXPECT_EQ(emulator->request_count(RouteKind::start_upload), 0u);
  EXPECT_EQ(emulator->find("/big.bin")->body.size(), kNewSize);
}

// The store's object grew after the session took its size: the download fetches the longer
// body too, after the expected bytes. Until its answers have shown how long the body is, the
// session's size is no end of file: a read there waits for the bytes, as it would have found
// them once the download was over.
TEST_F(ReadsDuringADownload, AReadPastTheExpectedSizeOfAGrownBodyWaitsForItsBytes) {
  const std::uint64_t fh = open_ok("/big.bin", 0);
  emulator->add_generated_file("/big.bin", 2 * kSize, kSeed);
  // The expected bytes come in one range; the rest of the body waits at `held`.
  Fault hold;
  hold.gate = held;
  emulator->fault_nth(RouteKind::blob_get, 2, std::move(hold));

  auto first = start_read(fh, 0);
  EXPECT_EQ(result_of(first).value(), generated_bytes(kSeed, 0, kReadSize));
  ASSERT_TRUE(held->wait_arrived(1)) << "the rest of the body is on its way";

  auto crossing = start_read(fh, kSize - 100);
  auto beyond = start_read(fh, kSize);
  held->open();
  for (auto [pending, offset] : {std::pair{&crossing, kSize - 100}, std::pair{&beyond, kSize}}) {
    const std::string got = result_of(*pending).value();
    EXPECT_EQ(got.size(), kReadSize) << "read at " << offset;
    EXPECT_TRUE(got == generated_bytes(kSeed, offset, kReadSize)) << "read at " << offset;
  }
  ASSERT_TRUE(downloaded(session_of(fh)));
}

// A truncation through a handle while a read of the held part of the body waits: it completes
// the file first, so the cut lands on the whole body, never under bytes still to come. Growing
// the file again brings zeros past the cut, not the bytes cut off, locally and in the store.
TEST_F(ReadsDuringADownload, ATruncationWhileAReadWaitsCutsTheWholeBodyAndGrowsWithZeros) {
  cut_then_hold(Fault{});
  const std::uint64_t fh = open_and_read_the_head(kOpenReadWrite);
  ASSERT_FALSE(HasFailure());
  const Ino ino = resolve("/big.bin");
  auto waiting = start_read(fh, 3 * kMiB);
  auto cut = start(truncate(*state, ino, 2 * kMiB, fh));
  held->open();
  ASSERT_EQ(cut.wait_for(kHangGuard), std::future_status::ready);
  const auto cut_attr = cut.get();
  ASSERT_TRUE(cut_attr) << cut_attr.error();
  EXPECT_EQ(cut_attr->size, 2 * kMiB);
  // Answered before or after the cut, the read holds the remote bytes or nothing.
  const std::string answered = result_of(waiting).value();
  EXPECT_TRUE(answered.empty() || answered == generated_bytes(kSeed, 3 * kMiB, kReadSize));

  ASSERT_TRUE(run(truncate(*state, ino, 3 * kMiB, fh)));
  const std::string expected = generated_bytes(kSeed, 0, 2 * kMiB) + std::string(kMiB, '\0');
  EXPECT_TRUE(read_at(fh, 0, static_cast<std::uint32_t>(kSize)).value() == expected);
  EXPECT_EQ(release_errno(fh), 0);
  EXPECT_TRUE(emulator->read_file("/big.bin").value() == expected);
  const std::uint64_t fresh = open_ok("/big.bin", 0);
  EXPECT_TRUE(read_at(fresh, 0, static_cast<std::uint32_t>(kSize)).value() == expected);
}

// The last close has stopped the download, still held; a writer opens the file again and writes
// into the held part. Its close completes the file with a new download around the write, and
// the store gets the whole body with the write on top.
TEST_F(ReadsDuringADownload, AWriterThatReopensAfterTheLastCloseUploadsTheWholeBodyWithItsWrite) {
  cut_then_hold(Fault{});
  const std::uint64_t fh = open_and_read_the_head(0);
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(release_errno(fh), 0);

  const std::uint64_t writer = open_ok("/big.bin", kOpenReadWrite);
  ASSERT_EQ(write_at(writer, static_cast<std::int64_t>(3 * kMiB), "WRITE").value(), 5u);
  auto closing = start(release(*state, 0, writer, 0));
  held->open();
  ASSERT_EQ(closing.wait_for(kHangGuard), std::future_status::ready);
  const auto closed = closing.get();
  EXPECT_TRUE(closed) << closed.error();
  std::string expected = generated_bytes(kSeed, 0, kSize);
  expected.replace(3 * kMiB, 5, "WRITE");
  EXPECT_TRUE(emulator->read_file("/big.bin").value() == expected);
  EXPECT_EQ(emulator->request_count(RouteKind::get_signed_url), 2u) << "the stopped download, then a new one";
}

// A write past the expected end while the body is held: a read across the end waits for the
// body, then gives its tail, zeros up to the write, and the write.
TEST_F(ReadsDuringADownload, AReadAcrossTheEndOfTheBodyAndAWriteBeyondItWaitsForTheBody) {
  cut_then_hold(Fault{});
  const std::uint64_t fh = open_and_read_the_head(kOpenReadWrite);
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(write_at(fh, static_cast<std::int64_t>(kSize + 10), "TAIL").value(), 4u);
  auto across = start_read(fh, kSize - 4);
  held->open();
  const std::string tail = generated_bytes(kSeed, kSize - 4, 4) + std::string(10, '\0') + "TAIL";
  EXPECT_EQ(result_of(across).value(), tail);
  EXPECT_EQ(release_errno(fh), 0);
  EXPECT_TRUE(emulator->read_file("/big.bin").value() == generated_bytes(kSeed, 0, kSize - 4) + tail);
}

}  // namespace
}  // namespace vorn::fs::testing
