// A session's backing file: its creation, one download per session (joining, failing,
// superseding), and the chunks that reach it around local writes.
#include "fs/backing_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <future>

#include "emulator/generated_body.hpp"
#include "fs/download_completion.hpp"
#include "fs/session_chunk_sink.hpp"
#include "transfer/download.hpp"
#include "transfer/transfer_fixture.hpp"

namespace vorn::fs {
namespace {

using emulator::Fault;
using emulator::Gate;
using emulator::RouteKind;
using transfer::testing::eventually;
using transfer::testing::milliseconds;
using tracing::CaptureSink;
using tracing::FieldValue;
using tracing::find_field;
using tracing::Level;

using Outcome = std::future<Expected<void, Errno>>;

// Sessions as open makes them, with the helpers the transfer tests use.
class BackingFileTest : public transfer::testing::TransferFixture {
 protected:
  // The new session gets the path, node id and remote size. These are the fields the download
  // reads.
  std::shared_ptr<SessionLock> make_session(std::string path, std::uint64_t node_id, std::uint64_t size) {
    auto session = std::make_shared<SessionLock>();
    auto guard = session->try_write();
    (*guard)->path = std::move(path);
    (*guard)->node_id = node_id;
    (*guard)->attr.size = size;
    return session;
  }

  // Runs `f` on the session under its write lock, from the test thread.
  template <class F>
  auto with_session(const std::shared_ptr<SessionLock>& session, F f) {
    // The lambda is a coroutine that is called at once. The session and f are passed as
    // parameters, so they are copied into the coroutine frame and live until it ends. The write
    // lock is awaited like any other caller, then f's result is returned to the test thread.
    return runtime.run([](std::shared_ptr<SessionLock> s, F fn) -> boost::asio::awaitable<decltype(fn(std::declval<FileSession&>()))> {
      auto guard = co_await s->write();
      co_return fn(*guard);
    }(session, std::move(f)));
  }

  int backing_fd(const std::shared_ptr<SessionLock>& session) {
    // -1 means the session has no backing file.
    return with_session(session, [](FileSession& s) { return s.backing ? s.backing->fd.get() : -1; });
  }

  Expected<void, Errno> ensure(const std::shared_ptr<SessionLock>& session) {
    // The fixture's pacing is passed along, so the pauses between retries are recorded in
    // pause_log.
    return runtime.run(ensure_backing_file(services(), session, pause_log.pacing()));
  }
};

class Completion : public BackingFileTest {
 protected:
  // Unlike ensure, the call is spawned and not waited for. The future lets several callers be in
  // flight on one session at the same time.
  Outcome start_ensure(const std::shared_ptr<SessionLock>& session) {
    return tracing::spawn(runtime.executor(), ensure_backing_file(services(), session, pause_log.pacing()),
                          boost::asio::use_future);
  }

  // References held on the running download: the session's, its starter's, its ranges' and
  // one per caller that joined it.
  long download_holders(const std::shared_ptr<SessionLock>& session) {
    // Taking the lock is only tried here; a busy lock or a missing download reads as 0. The
    // callers poll with eventually, so a busy lock just means asking again.
    auto guard = session->try_read();
    if (!guard || !(*guard)->backing || !(*guard)->backing->active_download) return 0;
    // Each holder of the shared DownloadCompletion counts once in use_count.
    return (*guard)->backing->active_download.use_count();
  }

  static void expect_each_fails_with(std::vector<Outcome>& outcomes, Errno code) {
    for (auto& o : outcomes) {
      auto r = o.get();
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), code);
    }
  }

  // Starts a download whose only range is held at `gate`, then `joiners` more callers, and
  // returns once all of them are waiting on it.
  std::vector<Outcome> start_held_download(const std::shared_ptr<SessionLock>& session,
                                           const std::shared_ptr<Gate>& gate, int joiners) {
    std::vector<Outcome> outcomes;
    outcomes.push_back(start_ensure(session));
    // The first caller's range has reached the stalled blob request, so its download is installed
    // and held.
    EXPECT_TRUE(gate->wait_arrived(1));
    long base = 0;
    // The base count is recorded once the download is installed, so that the joiners can be
    // counted on top of it.
    EXPECT_TRUE(eventually([&] { return (base = download_holders(session)) > 0; }));
    for (int i = 0; i < joiners; ++i) outcomes.push_back(start_ensure(session));
    // Each joiner adds one reference. Reaching base + joiners means every joiner is waiting on the
    // held download rather than starting its own.
    EXPECT_TRUE(eventually([&] { return download_holders(session) == base + joiners; }));
    return outcomes;
  }
};

TEST_F(Completion, ConcurrentCallersShareOneDownload) {
  const auto id = emulator->add_file("/f", std::string(5000, 'r'));
  auto gate = std::make_shared<Gate>();
  // The blob GET stalls until the gate opens, which leaves time for the joiner to arrive.
  emulator->push_fault(RouteKind::blob_get, Fault::stall(gate));
  auto session = make_session("/f", id, 5000);
  auto capture = CaptureSink::install();
  auto outcomes = start_held_download(session, gate, 1);
  gate->open();
  for (auto& o : outcomes) {
    auto r = o.get();
    EXPECT_TRUE(r) << r.error();
  }
  // Two callers produced one signed URL request and one blob GET between them.
  EXPECT_EQ(emulator->request_count(RouteKind::get_signed_url), 1u);
  EXPECT_EQ(emulator->request_count(RouteKind::blob_get), 1u);
  EXPECT_EQ(capture->events_with_message("backing file download start").size(), 1u);
  // The joiner comes back to a complete session.
  EXPECT_EQ(capture->events_with_message("backing file already downloaded").size(), 1u);
  EXPECT_EQ(read_fd(backing_fd(session), 0, 5000), std::string(5000, 'r'));
}

TEST_F(Completion, FailedDownloadGivesItsErrnoToEveryWaiterAndTheNextCallStartsAfresh) {
  const auto id = emulator->add_file("/f", "fresh bytes");
  auto gate = std::make_shared<Gate>();
  // The first blob GET answers 500 only after the gate opens. The two queued 500s make the
  // following attempts fail as well.
  Fault held = Fault::status(500);
  held.gate = gate;
  emulator->push_fault(RouteKind::blob_get, held);
  emulator->push_fault(RouteKind::blob_get, Fault::status(500));
  emulator->push_fault(RouteKind::blob_get, Fault::status(500));
  auto session = make_session("/f", id, 11);
  ::testing::internal::CaptureStderr();
  auto outcomes = start_held_download(session, gate, 2);
  gate->open();
  expect_each_fails_with(outcomes, EIO);
  ::testing::internal::GetCapturedStderr();
  // One signed URL request means the joiners did not start downloads of their own.
  EXPECT_EQ(emulator->request_count(RouteKind::get_signed_url), 1u);
  // After the failure, no download is left installed and the session is not complete, so nothing
  // marks the partial file as usable.
  EXPECT_TRUE(with_session(session, [](FileSession& s) { return !s.backing->complete && !s.backing->active_download; }));

  // The fault queue is now empty, and this call starts a new download with a second signed URL
  // request.
  auto again = ensure(session);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(emulator->request_count(RouteKind::get_signed_url), 2u);
  EXPECT_EQ(read_fd(backing_fd(session), 0, 11), "fresh bytes");
}

TEST_F(Completion, SupersededDownloadGivesEioToStarterAndWaiters) {
  const auto id = emulator->add_file("/f", std::string(3000, 'o'));
  auto gate = std::make_shared<Gate>();
  Fault held = Fault::stall(gate);
  held.hold_before_body = true;  // the range is streaming when it is superseded
  emulator->push_fault(RouteKind::blob_get, held);
  auto session = make_session("/f", id, 3000);
  auto capture = CaptureSink::install();
  ::testing::internal::CaptureStderr();
  // The download is started and then held while its range is streaming, with one joiner waiting on
  // it.
  auto outcomes = start_held_download(session, gate, 1);
  // What an open that truncates the file does: the running download no longer owns it.
  with_session(session, [](FileSession& s) { s.backing->active_download.reset(); });
  gate->open();
  // The starter and the joiner both get EIO even though the remote reads themselves succeed.
  expect_each_fails_with(outcomes, EIO);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(capture->events_with_message("download finished after it was superseded").size(), 1u);
  // Every part that arrives after the download was uninstalled is dropped and reported with this
  // event.
  EXPECT_EQ(capture->events_with_message("download part ignored because it is no longer active").size(), 3u);
  EXPECT_FALSE(with_session(session, [](FileSession& s) { return s.backing->complete; }));
  EXPECT_EQ(read_fd(backing_fd(session), 0, 3000), std::string(3000, '\0'));  // nothing old written
}

// A complete session is answered from the backing file alone.
TEST_F(Completion, CompleteSessionSendsNothing) {
  auto session = make_session("/f", 1, 10);
  with_session(session, [](FileSession& s) {
    ASSERT_TRUE(create_backing_file(s));
    s.backing->complete = true;
  });
  auto capture = CaptureSink::install();
  auto result = runtime.run(ensure_backing_file(services(), session));
  EXPECT_TRUE(result);
  EXPECT_TRUE(capture->event_with_message("backing file already downloaded"));
  // Not even a signed URL request is made.
  EXPECT_EQ(emulator->requests().size(), 0u);
}

// One waiter starts before the result is published and one after, for a success (0) and for two
// errors. Both must get the same code, so a waiter that arrives late is released too.
TEST(DownloadCompletionOutcome, WaitersRegisteredBeforeThePublicationAreReleased) {
  vorn::testing::TestRuntime runtime;
  struct Case {
    Errno code;
  };
  for (const Case c : {Case{0}, Case{EIO}, Case{ENOSPC}}) {
    DownloadCompletion completion;
    auto early = tracing::spawn(runtime.executor(), completion.wait(), boost::asio::use_future);
    set_result_and_wake(completion, c.code);
    auto late = tracing::spawn(runtime.executor(), completion.wait(), boost::asio::use_future);
    EXPECT_EQ(early.get(), c.code);
    EXPECT_EQ(late.get(), c.code);
    EXPECT_TRUE(completion.done());
  }
}

class BackingFileCreation : public BackingFileTest {};

// Creation runs twice on one session. The second call returns the first call's descriptor instead
// of making a new file, and it leaves the session neither complete nor downloading.
TEST_F(BackingFileCreation, SecondCallGivesTheSameDescriptor) {
  FileSession session;
  auto first = create_backing_file(session);
  ASSERT_TRUE(first);
  auto second = create_backing_file(session);
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, *second);
  EXPECT_FALSE(session.backing->complete);
  EXPECT_FALSE(session.backing->active_download);
  struct stat meta {};
  ASSERT_EQ(::fstat(*first, &meta), 0);
  // The file is readable and writable by its owner only.
  EXPECT_EQ(meta.st_mode & 0777, 0600u);
  // A link count of 0 means the file has no name on disk and exists only through the descriptor.
  EXPECT_EQ(meta.st_nlink, 0u);
}

TEST_F(BackingFileCreation, MissingTempDirPrintsThePathAndGivesEioWithoutARequest) {
  // The old TMPDIR is saved and restored after the call, or removed if it was unset, so later
  // tests see the original environment.
  const char* old = std::getenv("TMPDIR");
  const std::string saved = old ? old : "";
  ::setenv("TMPDIR", "/nonexistent-vorn-dir", 1);
  auto session = make_session("/f", 1, 10);
  ::testing::internal::CaptureStderr();
  auto result = runtime.run(ensure_backing_file(services(), session));
  const std::string stderr_text = ::testing::internal::GetCapturedStderr();
  if (old) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  ASSERT_FALSE(result);
  // ENOENT would say the caller's file is gone; the line names the directory's own failure.
  EXPECT_EQ(result.error(), EIO);
  // The message names the path that could not be created, under the TMPDIR in force, followed by
  // the system's error text.
  EXPECT_TRUE(stderr_text.starts_with("failed to create backing file /nonexistent-vorn-dir/vorn-fuse-")) << stderr_text;
  EXPECT_TRUE(stderr_text.ends_with(": No such file or directory\n")) << stderr_text;
  // The failed creation leaves the session without a backing file.
  EXPECT_FALSE(with_session(session, [](FileSession& s) { return s.backing.has_value(); }));
  // The backing file is created before any request is sent, so the failure costs no network
  // traffic.
  EXPECT_EQ(emulator->requests().size(), 0u);
}

class Download : public BackingFileTest {};

// Spans nest as ensure > download_file > one span per range, each range its own task; the
// session ends complete with no download installed.
TEST_F(Download, RunsInsideItsSpansAndCompletesTheSession) {
  // One byte over a single range gives two ranges, the second holding a single byte.
  const std::uint64_t size = transfer::kRangeSize + 1;
  const auto id = emulator->add_generated_file("/two.bin", size, 42);
  auto session = make_session("/two.bin", id, size);
  auto capture = CaptureSink::install();
  auto result = ensure(session);
  ASSERT_TRUE(result) << result.error();

  const int fd = backing_fd(session);
  EXPECT_EQ(file_length(fd), static_cast<off_t>(size));
  // The digest of the whole file is compared with the generator's, which checks both ranges landed
  // at their offsets.
  EXPECT_EQ(sha256_of_fd(fd, size), emulator::generated_sha256(42, size));
  EXPECT_TRUE(with_session(session, [](FileSession& s) { return s.backing->complete && !s.backing->active_download; }));
  auto ensure_span = capture->span_named("fs:ensure_backing_file");
  auto file_span = capture->span_named("network:vorn.download_file");
  ASSERT_TRUE(ensure_span && file_span);
  EXPECT_TRUE(CaptureSink::is_child(*file_span, *ensure_span));
  EXPECT_EQ(*find_field(*file_span, "node_id"), FieldValue(id));
  const auto part_spans = capture->spans_named("network:blob.download_part");
  // There is one part span per range, each a child of the file span.
  ASSERT_EQ(part_spans.size(), 2u);
  for (const auto& part : part_spans) EXPECT_TRUE(CaptureSink::is_child(part, *file_span));
  auto finished = capture->event_with_message("backing file download finished");
  ASSERT_TRUE(finished);
  EXPECT_EQ(*find_field(*finished, "downloaded"), FieldValue(size));
}

// One case describes: the remote body size, a local write already made before the download, the
// file length expected afterwards, and whether some chunk must be skipped entirely.
struct LocalWriteCase {
  const char* name;
  std::uint64_t remote_size;
  std::uint64_t local_start;
  std::string local_bytes;
  std::uint64_t expected_length;
  bool whole_chunk_skipped;
};

class LocalWrites : public Download, public ::testing::WithParamInterface<LocalWriteCase> {};

TEST_P(LocalWrites, SurviveTheDownload) {
  const auto& c = GetParam();
  const std::string remote = emulator::generated_bytes(5, 0, c.remote_size);
  const auto id = emulator->add_file("/w", remote);
  auto session = make_session("/w", id, c.remote_size);
  // The local bytes are written into the backing file and recorded in `written` before the
  // download starts, as an earlier write through the mount would have left them.
  with_session(session, [&](FileSession& s) {
    ASSERT_TRUE(create_backing_file(s));
    const int fd = s.backing->fd.get();
    ASSERT_EQ(::pwrite(fd, c.local_bytes.data(), c.local_bytes.size(), static_cast<off_t>(c.local_start)),
              static_cast<ssize_t>(c.local_bytes.size()));
    // `written` takes half-open ranges: here [start, start + size).
    s.written.insert(c.local_start, c.local_start + c.local_bytes.size());
  });
  auto capture = CaptureSink::install();
  auto result = ensure(session);
  ASSERT_TRUE(result) << result.error();

  const int fd = backing_fd(session);
  EXPECT_EQ(file_length(fd), static_cast<off_t>(c.expected_length));
  // The expected file is the remote body, padded with zeros to the expected length, with the local
  // bytes laid over it. Local writes win over downloaded bytes.
  std::string expected = remote;
  expected.resize(c.expected_length, '\0');
  expected.replace(c.local_start, c.local_bytes.size(), c.local_bytes);
  EXPECT_EQ(read_fd(fd, 0, c.expected_length), expected);
  // The skip event appears exactly in the cases where local writes cover a whole chunk.
  EXPECT_EQ(capture->events_with_message("download chunk skipped because local writes cover full range").empty(),
            !c.whole_chunk_skipped);
  auto done = capture->event_with_message("download complete");
  ASSERT_TRUE(done);
  EXPECT_EQ(*find_field(*done, "downloaded"), FieldValue(c.remote_size));  // skipped bytes count as received
}

// Only whole_body and past_the_remote_end cover every remote byte locally, so only they expect a
// skipped chunk. past_the_remote_end also grows the file from 10 bytes to 20.
INSTANTIATE_TEST_SUITE_P(
    Cases, LocalWrites,
    ::testing::Values(LocalWriteCase{"first_hundred_bytes", 50'000, 0, std::string(100, 'L'), 50'000, false},
                      LocalWriteCase{"middle_of_the_body", 50'000, 20'000, std::string(7, 'M'), 50'000, false},
                      LocalWriteCase{"whole_body", 5'000, 0, std::string(5'000, 'W'), 5'000, true},
                      LocalWriteCase{"past_the_remote_end", 10, 0, std::string(20, 'P'), 20, true},
                      LocalWriteCase{"file_shorter_than_remote", 60'000, 0, "abc", 60'000, false},
                      // Three ranges in flight at once, a local write across the first boundary.
                      LocalWriteCase{"across_ranges", 2 * transfer::kRangeSize + 5'000, transfer::kRangeSize - 100,
                                     std::string(300, 'X'), 2 * transfer::kRangeSize + 5'000, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A zero-size body still needs a signed URL request, but there are no ranges and so no blob GET.
TEST_F(Download, ZeroSizeCompletesAnEmptyBackingFile) {
  const auto id = emulator->add_file("/empty", "");
  auto session = make_session("/empty", id, 0);
  auto capture = CaptureSink::install();
  auto result = ensure(session);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(emulator->request_count(RouteKind::get_signed_url), 1u);
  EXPECT_EQ(emulator->request_count(RouteKind::blob_get), 0u);
  auto finished = capture->event_with_message("backing file download finished");
  ASSERT_TRUE(finished);
  EXPECT_EQ(*find_field(*finished, "downloaded"), FieldValue(std::uint64_t{0}));
  EXPECT_EQ(file_length(backing_fd(session)), 0);
  EXPECT_TRUE(with_session(session, [](FileSession& s) { return s.backing->complete; }));
}

// Chunks of several ranges that queue while the session's lock is held elsewhere are written
// in one batch once it is free. Each chunk must still be checked and written on its own, and
// each range must get its own outcome, with the events about its chunk in its own span.
struct QueuedChunksCase {
  const char* name;
  // The backing is a normal file, a descriptor on /dev/full (where every write fails with ENOSPC),
  // or a normal file whose installed download is a different completion from the sink's.
  enum class Backing { file, full_disk, another_download } backing;
  Errno code;                // of the chunks that local writes do not cover
  const char* event;         // each of them reports it in its own span (nullptr: none)
  Errno covered_code;        // of the chunk that local writes cover
  const char* covered_event;
};

class QueuedChunks : public BackingFileTest, public ::testing::WithParamInterface<QueuedChunksCase> {};

TEST_P(QueuedChunks, AreEachWrittenAndReportedInTheirOwnRange) {
  const auto& c = GetParam();
  // There are four 4096-byte chunks, and chunk 2 is already covered by a local write.
  constexpr std::size_t kChunks = 4;
  constexpr std::size_t kChunkSize = 4096;
  constexpr std::size_t kCovered = 2;
  const std::string local(kChunkSize, 'L');
  auto session = make_session("/q", 9, kChunks * kChunkSize);
  // The token is the download that the sink stores on behalf of.
  auto token = std::make_shared<DownloadCompletion>();
  with_session(session, [&](FileSession& s) {
    if (c.backing == QueuedChunksCase::Backing::full_disk) {
      s.backing.emplace();
      s.backing->fd = OwnedFd(::open("/dev/full", O_RDWR | O_CLOEXEC));
    } else {
      ASSERT_TRUE(create_backing_file(s));
      // The file gets its full length, and chunk 2 holds the local bytes that the download must
      // not overwrite.
      ASSERT_EQ(::ftruncate(s.backing->fd.get(), kChunks * kChunkSize), 0);
      ASSERT_EQ(::pwrite(s.backing->fd.get(), local.data(), kChunkSize, kCovered * kChunkSize),
                static_cast<ssize_t>(kChunkSize));
    }
    s.written.insert(kCovered * kChunkSize, (kCovered + 1) * kChunkSize);
    // In another_download the installed completion is not the sink's token, so the sink's chunks
    // count as belonging to a superseded download.
    s.backing->active_download =
        c.backing == QueuedChunksCase::Backing::another_download ? std::make_shared<DownloadCompletion>() : token;
  });
  auto sink = session_chunk_sink(session, token);
  std::vector<std::string> bodies;
  // Each chunk body comes from its own seed, so a chunk written at the wrong offset is caught.
  for (std::size_t i = 0; i < kChunks; ++i) bodies.push_back(emulator::generated_bytes(i, 0, kChunkSize));

  auto capture = CaptureSink::install();
  ::testing::internal::CaptureStderr();
  // Every range queues its chunk (one strand, so all have queued when the marker runs) before
  // the lock is let go.
  auto held = session->try_write();
  ASSERT_TRUE(held);
  // One strand runs the four ranges one after another, each up to the point where it waits on the
  // lock.
  auto strand = boost::asio::make_strand(runtime.executor());
  std::vector<Outcome> outcomes;
  for (std::size_t i = 0; i < kChunks; ++i) {
    outcomes.push_back(tracing::spawn(
        strand,
        [](std::shared_ptr<transfer::ChunkSink> sink, std::uint64_t index, const std::string& body)
            -> boost::asio::awaitable<Expected<void, Errno>> {
          // Each range opens its own span, so the events its store reports can be traced back to
          // it.
          auto span = tracing::span("test:range", {{"index", index}});
          auto in_span = span.enter();
          co_return co_await sink->store(index * kChunkSize, body);
        }(sink, i, bodies[i]),
        boost::asio::use_future));
  }
  boost::asio::post(strand, boost::asio::use_future).get();
  // Releasing the lock lets the queued chunks be written as one batch.
  held.reset();
  std::vector<Expected<void, Errno>> results;
  for (auto& o : outcomes) results.push_back(o.get());
  ::testing::internal::GetCapturedStderr();

  for (std::size_t i = 0; i < kChunks; ++i) {
    const bool covered = i == kCovered;
    const Errno code = covered ? c.covered_code : c.code;
    const char* event = covered ? c.covered_event : c.event;
    if (code == 0) {
      EXPECT_TRUE(results[i]) << i;
    } else {
      ASSERT_FALSE(results[i]) << i;
      EXPECT_EQ(results[i].error(), code) << i;
    }
    // The range's span is found by its index field.
    std::optional<tracing::SpanRecord> range;
    for (const auto& span : capture->spans_named("test:range")) {
      if (*find_field(span, "index") == FieldValue(std::uint64_t{i})) range = span;
    }
    ASSERT_TRUE(range) << i;
    std::vector<std::string> reported;
    for (const auto& e : capture->events()) {
      // Only events whose parent is this range's span are counted as reported in it.
      if (e.parent == range->context.span_id) reported.push_back(e.message);
    }
    EXPECT_EQ(reported, event ? std::vector<std::string>{event} : std::vector<std::string>{}) << i;
  }
  // /dev/full keeps nothing that could be read back and compared.
  if (c.backing == QueuedChunksCase::Backing::full_disk) return;
  const bool stored = c.code == 0;
  std::string expected;
  for (std::size_t i = 0; i < kChunks; ++i) {
    // The covered chunk keeps the local bytes. The others hold their downloaded bodies when
    // stored, or stay zero when refused.
    expected += i == kCovered ? local : stored ? bodies[i] : std::string(kChunkSize, '\0');
  }
  EXPECT_EQ(read_fd(backing_fd(session), 0, kChunks * kChunkSize), expected);
}

// In stored and full_disk the covered chunk succeeds without a write, so even /dev/full reports no
// error for it. In another_download every chunk, covered or not, is refused with EIO because its
// download is no longer active.
INSTANTIATE_TEST_SUITE_P(
    Cases, QueuedChunks,
    ::testing::Values(
        QueuedChunksCase{"stored", QueuedChunksCase::Backing::file, 0, nullptr, 0,
                         "download chunk skipped because local writes cover full range"},
        QueuedChunksCase{"full_disk", QueuedChunksCase::Backing::full_disk, ENOSPC, "backing file write failed", 0,
                         "download chunk skipped because local writes cover full range"},
        QueuedChunksCase{"another_download", QueuedChunksCase::Backing::another_download, EIO,
                         "download part ignored because it is no longer active", EIO,
                         "download part ignored because it is no longer active"}),
    [](const auto& info) { return std::string(info.param.name); });

// Every attempt at the single range fails on /dev/full. The pauses between attempts double, from
// 200 to 400 ms.
TEST_F(Download, FullDiskFailsWithEnospcAfterThreeAttempts) {
  const auto id = emulator->add_file("/f", std::string(1000, 'x'));
  auto session = make_session("/f", id, 1000);
  auto token = std::make_shared<DownloadCompletion>();
  with_session(session, [&](FileSession& s) {
    s.backing.emplace();
    s.backing->fd = OwnedFd(::open("/dev/full", O_RDWR | O_CLOEXEC));
    s.backing->active_download = token;
  });
  auto capture = CaptureSink::install();
  ::testing::internal::CaptureStderr();
  // download_file is called directly with the session's sink, without going through ensure.
  auto result = runtime.run(
      transfer::download_file(services(), 1000, id, session_chunk_sink(session, token), pause_log.pacing()));
  const std::string stderr_text = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), ENOSPC);
  EXPECT_EQ(result.error(), 28);
  EXPECT_EQ(pause_log.pauses(), (std::vector<milliseconds>{milliseconds(200), milliseconds(400)}));
  auto failures = capture->events_with_message("backing file write failed");
  ASSERT_EQ(failures.size(), 3u);
  EXPECT_EQ(failures[0].level, Level::Error);
  // The first failure is at offset 0 and carries the system's text for ENOSPC.
  EXPECT_EQ(*find_field(failures[0], "write_offset"), FieldValue(std::uint64_t{0}));
  EXPECT_EQ(*find_field(failures[0], "error"), FieldValue(std::string("No space left on device")));
  // The same failure is also printed to stderr.
  EXPECT_TRUE(stderr_text.starts_with("failed to write backing file at offset 0: No space left on device\n"));
}

}  // namespace
}  // namespace vorn::fs
