#include "fs/backing_completion.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <string>
#include <utility>

#include "fs/backing_file.hpp"
#include "fs/file_slot_expiry.hpp"
#include "fs/fs_state.hpp"
#include "fs/sessions.hpp"
#include "fs/truncate.hpp"
#include "tracing/span.hpp"
#include "tracing/spawn.hpp"
#include "transfer/file_io.hpp"

#include <boost/asio/this_coro.hpp>

namespace vorn::fs {

namespace {

// After a download found the store's object shorter or longer than the session's size: the
// file's slot is out of date for every later look and open too. `message` says which.
boost::asio::awaitable<void> expire_after_other_body(FsState& state, SessionLock& session, const char* message) {
  std::string path;
  {
    auto guard = co_await session.read();
    path = guard->path;
  }
  tracing::event(tracing::Level::Warn, tracing::kDefaultTarget, message, {{"path", path}});
  co_await expire_file_and_renewal(state, std::move(path));
}

boost::asio::awaitable<void> expire_after_shorter_body(FsState& state, SessionLock& session) {
  co_await expire_after_other_body(state, session, "cached file attributes expired: the remote body is shorter");
}

// The file's slot would go on showing the shorter size (and the version the store no longer
// holds) while reads answer the longer body.
boost::asio::awaitable<void> expire_after_longer_body(FsState& state, SessionLock& session) {
  co_await expire_after_other_body(state, session, "cached file attributes expired: the remote body is longer");
}

// The running download of the session, or a new one started in a task of its own; nothing
// when the range has arrived meanwhile.
boost::asio::awaitable<Expected<std::shared_ptr<DownloadCompletion>, Errno>> running_download(
    FsState& state, const std::shared_ptr<SessionLock>& session, std::uint64_t offset, std::uint64_t end) {
  const auto executor = tracing::runtime_executor(co_await boost::asio::this_coro::executor);
  auto guard = co_await session->write();
  if (range_arrived(*guard, offset, end)) co_return std::shared_ptr<DownloadCompletion>{};
  if (guard->backing && guard->backing->active_download) co_return guard->backing->active_download;
  auto begun = begin_download(executor, session, *guard);
  if (!begun) co_return unexpected(begun.error());
  begun->token->set_background();
  guard.unlock();
  auto token = begun->token;
  tracing::spawn_detached_apart(executor, [](std::shared_ptr<FsState> state, std::shared_ptr<SessionLock> session,
                                       BegunDownload begun) -> boost::asio::awaitable<void> {
    auto span = tracing::span("fs:ensure_backing_file");
    auto in_span = span.enter();
    const DownloadEnd end = co_await run_download(state->remote, session, std::move(begun));
    if (end.code == ESTALE) co_await expire_after_shorter_body(*state, *session);
    if (end.longer_body) co_await expire_after_longer_body(*state, *session);
  }(state.shared_from_this(), session, std::move(*begun)));
  co_return token;
}

// Makes [offset, end) of the file read as zeros: a hole where the file system can make one.
bool zero_range(int fd, std::uint64_t offset, std::uint64_t end) {
  const auto length = static_cast<off_t>(end - offset);
  if (::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset), length) == 0) {
    return true;
  }
  static constexpr std::array<char, 64 * 1024> kZeros{};
  transfer::WriteFailure failure;
  for (; offset < end; offset += std::min<std::uint64_t>(kZeros.size(), end - offset)) {
    const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(kZeros.size(), end - offset));
    if (!transfer::write_all_at(fd, kZeros.data(), size, offset, failure)) return false;
  }
  return true;
}

// A session about to be uploaded whose download found the store's object shorter than expected:
// it expects what the store holds now. Its backing file was sized for the longer body, and may
// hold bytes of that body that an earlier download of the session brought: past the new end,
// whatever no local write put there goes or becomes zeros. An incomplete session has never been
// uploaded, so its written ranges hold every local byte. False when there is nothing to learn
// (the listing fails, or the path now holds another node).
boost::asio::awaitable<bool> expect_the_stores_size(FsState& state, SessionLock& session) {
  std::string path;
  {
    auto guard = co_await session.read();
    path = guard->path;
  }
  auto node = co_await refresh_file_node(state, std::move(path));
  if (!node) co_return false;
  auto guard = co_await session.write();
  FileSession& s = *guard;
  if (!s.backing || s.node_id != node->node_id) co_return false;
  // Completed meanwhile, or another caller's download is on its way: the next try joins it.
  if (s.backing->complete || s.backing->active_download) co_return true;
  const auto written = s.written.ranges();
  const std::uint64_t length = std::max(node->attr.size, written.empty() ? 0 : written.back().end);
  if (::ftruncate(s.backing->fd.get(), static_cast<off_t>(length)) != 0) co_return false;
  for (const auto& gap : s.written.missing(node->attr.size, length)) {
    if (!zero_range(s.backing->fd.get(), gap.start, gap.end)) co_return false;
  }
  tracing::event(tracing::Level::Info, tracing::kDefaultTarget, "session takes the shorter remote size",
                 {{"path", s.path}, {"expected_size", s.attr.size}, {"remote_size", node->attr.size}});
  s.attr.size = node->attr.size;
  publish_status(session, s, length);
  co_return true;
}

// How often a completion before an upload takes a shorter remote size and tries again: each
// time needs another client to have shortened the file once more meanwhile.
constexpr int kShorterBodyRetries = 3;

}  // namespace

bool range_arrived(const FileSession& session, std::uint64_t offset, std::uint64_t end) {
  if (!session.backing) return false;
  const BackingFile& backing = *session.backing;
  if (backing.complete || session.written.contains(offset, end)) return true;
  if (!backing.active_download) return false;
  // What is covered lies inside the file (nothing shortens it while a download runs), so the
  // common case needs no look at its length.
  const auto covered = [&](std::uint64_t to) {
    for (const auto& gap : session.written.missing(offset, to)) {
      if (!backing.fetched.contains(gap.start, gap.end)) return false;
    }
    return true;
  };
  if (offset < end && covered(end)) return true;
  struct stat meta {};
  if (::fstat(backing.fd.get(), &meta) != 0) return false;
  const auto length = static_cast<std::uint64_t>(meta.st_size);
  if (end > length) {
    // The file ends here only once the download's answers have shown that the remote body is no
    // longer: a body that grew since the session took its size is still to come.
    if (backing.reported_body == 0 || backing.reported_body > length) return false;
    end = length;
  }
  return offset >= end || covered(end);
}

boost::asio::awaitable<Expected<void, Errno>> complete_backing_file(FsState& state,
                                                                    std::shared_ptr<SessionLock> session) {
  bool longer_body = false;
  auto ensured = co_await ensure_backing_file(state.remote, session, {}, &longer_body);
  if (longer_body) co_await expire_after_longer_body(state, *session);
  // ESTALE: the remote body is shorter than the session expected.
  if (ensured || ensured.error() != ESTALE) co_return ensured;
  co_await expire_after_shorter_body(state, *session);
  co_return unexpected(EIO);
}

boost::asio::awaitable<Expected<void, Errno>> complete_backing_file_for_upload(FsState& state,
                                                                               std::shared_ptr<SessionLock> session) {
  for (int retried = 0;; ++retried) {
    bool longer_body = false;
    auto ensured = co_await ensure_backing_file(state.remote, session, {}, &longer_body);
    if (longer_body) co_await expire_after_longer_body(state, *session);
    if (ensured || ensured.error() != ESTALE) co_return ensured;
    co_await expire_after_shorter_body(state, *session);
    if (retried == kShorterBodyRetries || !co_await expect_the_stores_size(state, *session)) {
      co_return unexpected(EIO);
    }
  }
}

boost::asio::awaitable<Expected<SessionReadGuard, Errno>> await_local_range(FsState& state,
                                                                            std::shared_ptr<SessionLock> session,
                                                                            std::uint64_t offset, std::uint64_t end) {
  if (offset == end) {
    // An empty read without a backing file (or with one that is not complete) still brings in
    // the whole body first, as every other caller does.
    if (auto completed = co_await complete_backing_file(state, session); !completed) {
      co_return unexpected(completed.error());
    }
    co_return co_await session->read();
  }
  for (;;) {
    auto running = co_await running_download(state, session, offset, end);
    if (!running) co_return unexpected(running.error());
    if (!*running) {
      auto guard = co_await session->read();
      if (range_arrived(*guard, offset, end)) co_return std::move(guard);
      continue;
    }
    const std::shared_ptr<DownloadCompletion> download = std::move(*running);
    for (;;) {
      std::optional<DownloadCompletion::PendingRange> pending;
      {
        auto guard = co_await session->read();
        // Brought by the download, or written locally, or the file is complete (also when an
        // open truncated it and withdrew the download).
        if (range_arrived(*guard, offset, end)) co_return std::move(guard);
        // Once the download is no longer the session's (it has ended, or an open withdrew it),
        // its outcome is the read's, as for every caller that waited for it.
        if (!guard->backing || guard->backing->active_download != download) break;
        pending.emplace(download->wait_for_range(offset, end));
      }
      co_await pending->waiter.wait();
    }
    auto joined = co_await download->join();
    if (!joined && joined.error() == ESTALE) {
      // As every caller that waited for such a download: the slot is gone before the answer.
      // The download's own task expires it too, but only after publishing the outcome that woke
      // this read, so that expiry may still be on its way.
      co_await expire_after_shorter_body(state, *session);
      co_return unexpected(EIO);
    }
    if (!joined) co_return unexpected(joined.error());
    // It finished, and the next look finds the file complete; or it was stopped after the last
    // close while this read was on its way, and the next look starts it anew.
  }
}

}  // namespace vorn::fs
