#include "fs/backing_completion.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <utility>

#include "fs/backing_file.hpp"
#include "fs/file_slot_expiry.hpp"
#include "fs/fs_state.hpp"
#include "tracing/span.hpp"
#include "tracing/spawn.hpp"

#include <boost/asio/this_coro.hpp>

namespace vorn::fs {

namespace {

// After a download found the store's object shorter than the session's size: that slot is out
// of date for every later open too.
boost::asio::awaitable<void> expire_after_shorter_body(FsState& state, SessionLock& session) {
  std::string path;
  {
    auto guard = co_await session.read();
    path = guard->path;
  }
  tracing::event(tracing::Level::Warn, tracing::kDefaultTarget,
                 "cached file attributes expired: the remote body is shorter", {{"path", path}});
  co_await expire_file_and_renewal(state, std::move(path));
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
    if (co_await run_download(state->remote, session, std::move(begun)) == ESTALE) {
      co_await expire_after_shorter_body(*state, *session);
    }
  }(state.shared_from_this(), session, std::move(*begun)));
  co_return token;
}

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
  auto ensured = co_await ensure_backing_file(state.remote, session);
  // ESTALE: the remote body is shorter than the session expected.
  if (ensured || ensured.error() != ESTALE) co_return ensured;
  co_await expire_after_shorter_body(state, *session);
  co_return unexpected(EIO);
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
