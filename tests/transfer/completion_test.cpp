// One download per session: joining, failing, superseding, and the backing file's creation.
#include "transfer/backing_file.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <future>

#include "transfer/download_completion.hpp"
#include "transfer/transfer_fixture.hpp"

namespace vorn::transfer {
namespace {

using emulator::Fault;
using emulator::Gate;
using emulator::RouteKind;
using testing::eventually;
using tracing::CaptureSink;

using Outcome = std::future<Expected<void, Errno>>;

// Fixture helpers that start several ensure_backing_file calls on one session and wait until they
// all share the same running download.
class Completion : public testing::TransferFixture {
 protected:
  Outcome start_ensure(const std::shared_ptr<fs::SessionLock>& session) {
    // The call runs on the runtime and the caller keeps only a future, so several calls on one
    // session can overlap and race to join a single download.
    return tracing::spawn(runtime.executor(), ensure_backing_file(services(), session, pause_log.pacing()),
                          boost::asio::use_future);
  }

  // References held on the running download: the session's, its starter's, its ranges' and
  // one per caller that joined it.
  long download_holders(const std::shared_ptr<fs::SessionLock>& session) {
    // try_read does not block: while the lock is busy, or there is no backing file or running
    // download, the count is 0 and `eventually` simply polls again.
    auto guard = session->try_read();
    if (!guard || !(*guard)->backing || !(*guard)->backing->active_download) return 0;
    // Each shared_ptr copy held on the download adds one, so a joiner that has started waiting
    // raises the count by exactly one.
    return (*guard)->backing->active_download.use_count();
  }

  // Starts a download whose only range is held at `gate`, then `joiners` more callers, and
  // returns once all of them are waiting on it.
  std::vector<Outcome> start_held_download(const std::shared_ptr<fs::SessionLock>& session,
                                           const std::shared_ptr<Gate>& gate, int joiners) {
    std::vector<Outcome> outcomes;
    outcomes.push_back(start_ensure(session));
    // The gate reports one arrival once the download's only range request has reached the emulator
    // and is held there.
    EXPECT_TRUE(gate->wait_arrived(1));
    long base = 0;
    // The base count is read only while the starter alone is waiting.
    EXPECT_TRUE(eventually([&] { return (base = download_holders(session)) > 0; }));
    for (int i = 0; i < joiners; ++i) outcomes.push_back(start_ensure(session));
    // For example, a base of 3 with 2 joiners is reached at 5; only then has every joiner
    // attached, and none can have finished, because the gate is still shut.
    EXPECT_TRUE(eventually([&] { return download_holders(session) == base + joiners; }));
    return outcomes;
  }
};

TEST_F(Completion, ConcurrentCallersShareOneDownload) {
  const auto id = emulator->add_file("/f", std::string(5000, 'r'));
  auto gate = std::make_shared<Gate>();
  // The stall holds the range request open until the gate opens, so the download is still running
  // when the joiner arrives.
  emulator->push_fault(RouteKind::blob_get, Fault::stall(gate));
  auto session = make_session("/f", id, 5000);
  auto capture = CaptureSink::install();
  auto outcomes = start_held_download(session, gate, 1);
  gate->open();
  for (auto& o : outcomes) {
    auto r = o.get();
    EXPECT_TRUE(r) << r.error();
  }
  // A single signed URL and a single blob request show that the joiner did not start a second
  // download.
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
  // Three blob requests are queued to fail with status 500, and the first is held at the gate so
  // that all three callers wait on one failing download.
  Fault held = Fault::status(500);
  held.gate = gate;
  emulator->push_fault(RouteKind::blob_get, held);
  emulator->push_fault(RouteKind::blob_get, Fault::status(500));
  emulator->push_fault(RouteKind::blob_get, Fault::status(500));
  auto session = make_session("/f", id, 11);
  ::testing::internal::CaptureStderr();
  auto outcomes = start_held_download(session, gate, 2);
  gate->open();
  for (auto& o : outcomes) {
    auto r = o.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), EIO);
  }
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(emulator->request_count(RouteKind::get_signed_url), 1u);
  // After the failure the session is neither complete nor bound to a download, which lets the next
  // call start afresh.
  EXPECT_TRUE(with_session(session, [](fs::FileSession& s) { return !s.backing->complete && !s.backing->active_download; }));

  auto again = runtime.run(ensure_backing_file(services(), session, pause_log.pacing()));
  ASSERT_TRUE(again) << again.error();
  // The second signed URL shows that a new download was made rather than the failed one being
  // reused.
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
  auto outcomes = start_held_download(session, gate, 1);
  // What an open that truncates the file does: the running download no longer owns it.
  with_session(session, [](fs::FileSession& s) { s.backing->active_download.reset(); });
  // The gate opens only after the session has dropped the download, so its range finishes for a
  // download that no longer owns the file.
  gate->open();
  for (auto& o : outcomes) {
    auto r = o.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), EIO);
  }
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(capture->events_with_message("download finished after it was superseded").size(), 1u);
  EXPECT_EQ(capture->events_with_message("download part ignored because it is no longer active").size(), 3u);
  EXPECT_FALSE(with_session(session, [](fs::FileSession& s) { return s.backing->complete; }));
  EXPECT_EQ(read_fd(backing_fd(session), 0, 3000), std::string(3000, '\0'));  // nothing old written
}

TEST_F(Completion, CompleteSessionSendsNothing) {
  auto session = make_session("/f", 1, 10);
  with_session(session, [](fs::FileSession& s) {
    ASSERT_TRUE(create_backing_file(s));
    // Marking the session complete should make ensure_backing_file return without contacting the
    // emulator.
    s.backing->complete = true;
  });
  auto capture = CaptureSink::install();
  auto result = runtime.run(ensure_backing_file(services(), session));
  EXPECT_TRUE(result);
  EXPECT_TRUE(capture->event_with_message("backing file already downloaded"));
  EXPECT_EQ(emulator->requests().size(), 0u);
}

TEST(DownloadCompletionOutcome, WaitersRegisteredBeforeThePublicationAreReleased) {
  vorn::testing::TestRuntime runtime;
  struct Case {
    Errno code;
  };
  for (const Case c : {Case{0}, Case{EIO}, Case{ENOSPC}}) {
    DownloadCompletion completion;
    auto early = tracing::spawn(runtime.executor(), completion.wait(), boost::asio::use_future);
    // The early waiter is registered before the result is set and the late one after, and both
    // must get the same code, including 0.
    set_result_and_wake(completion, c.code);
    auto late = tracing::spawn(runtime.executor(), completion.wait(), boost::asio::use_future);
    EXPECT_EQ(early.get(), c.code);
    EXPECT_EQ(late.get(), c.code);
    EXPECT_TRUE(completion.done());
  }
}

class BackingFileCreation : public testing::TransferFixture {};

TEST_F(BackingFileCreation, SecondCallGivesTheSameDescriptor) {
  fs::FileSession session;
  auto first = create_backing_file(session);
  ASSERT_TRUE(first);
  auto second = create_backing_file(session);
  ASSERT_TRUE(second);
  // A second call returns the descriptor the first one created instead of opening another file.
  EXPECT_EQ(*first, *second);
  EXPECT_FALSE(session.backing->complete);
  EXPECT_FALSE(session.backing->active_download);
  struct stat meta {};
  ASSERT_EQ(::fstat(*first, &meta), 0);
  EXPECT_EQ(meta.st_mode & 0777, 0600u);
  // A link count of 0 means the file has no directory entry and is reachable only through the
  // descriptor.
  EXPECT_EQ(meta.st_nlink, 0u);
}

TEST_F(BackingFileCreation, MissingTempDirPrintsThePathAndGivesEnoentWithoutARequest) {
  const char* old = std::getenv("TMPDIR");
  const std::string saved = old ? old : "";
  ::setenv("TMPDIR", "/nonexistent-vorn-dir", 1);
  auto session = make_session("/f", 1, 10);
  ::testing::internal::CaptureStderr();
  auto result = runtime.run(ensure_backing_file(services(), session));
  const std::string stderr_text = ::testing::internal::GetCapturedStderr();
  // TMPDIR is restored before the first ASSERT, because a failed ASSERT returns from the test and
  // would otherwise leave the missing directory set for later tests.
  if (old) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), ENOENT);
  // Only the prefix built from TMPDIR and the errno text at the end are checked, as the rest of
  // the file name varies.
  EXPECT_TRUE(stderr_text.starts_with("failed to create backing file /nonexistent-vorn-dir/vorn-fuse-")) << stderr_text;
  EXPECT_TRUE(stderr_text.ends_with(": No such file or directory\n")) << stderr_text;
  EXPECT_FALSE(with_session(session, [](fs::FileSession& s) { return s.backing.has_value(); }));
  // No request is sent, so the backing file is created before anything is downloaded.
  EXPECT_EQ(emulator->requests().size(), 0u);
}

}  // namespace
}  // namespace vorn::transfer
