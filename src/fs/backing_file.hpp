// Backing files of sessions: made on first need, completed by one download per session.
#pragma once

#include <cstdint>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include <boost/asio/awaitable.hpp>

#include "base/expected.hpp"
#include "fs/file_session.hpp"
#include "rest/remote_services.hpp"
#include "transfer/retry_pacing.hpp"

namespace vorn::fs {

// Makes the session's backing file when it has none (an unlinked 0600 file in the temporary
// directory) and gives its descriptor, which stays owned by the session; a present one is given
// as it is, unchecked. A failure prints its line on standard error and leaves the session
// unchanged. The caller holds the session's write lock.
Expected<int, Errno> create_backing_file(FileSession& session);

class DownloadPublisher;

// A download begun under the session's write lock, to be run once the lock is released. Dropped
// without being run, it still ends: its waiters get EIO and the session forgets it.
struct BegunDownload {
  BegunDownload();
  BegunDownload(BegunDownload&&) noexcept;
  BegunDownload& operator=(BegunDownload&&) noexcept;
  ~BegunDownload();

  std::shared_ptr<DownloadCompletion> token;
  std::uint64_t remote_size = 0;
  std::uint64_t node_id = 0;
  bool probe_empty = false;
  std::unique_ptr<DownloadPublisher> publisher;
};

// With the session's write lock held (`locked` is its record), and the session neither complete
// nor downloading: makes and sizes the backing file and installs a new download as the session's
// active one, whose bytes count in `fetched` as they arrive. `executor` is the caller's.
Expected<BegunDownload, Errno> begin_download(const boost::asio::any_io_executor& executor,
                                              std::shared_ptr<SessionLock> session, FileSession& locked);

// How a download ended: 0 or the errno, and whether the store's body proved longer than the
// session expected (then the file's cached attributes are out of date).
struct DownloadEnd {
  Errno code = 0;
  bool longer_body = false;
};

// Runs a begun download to its end without the lock, marks the session complete when it
// succeeds, and publishes the outcome to every waiter: 0 or the errno.
boost::asio::awaitable<DownloadEnd> run_download(const rest::RemoteServices& services,
                                                 std::shared_ptr<SessionLock> session, BegunDownload begun,
                                                 transfer::RetryPacing pacing = {});

// Makes sure the backing file holds the whole remote body with the local writes on top. A
// complete session returns at once; otherwise one download runs per session: the first caller
// starts it and later callers wait for its outcome. On success `backing` is present and
// complete. A download that was superseded (its session got another active download, or none)
// gives EIO to its starter and its waiters, unless an open truncated the file meanwhile: that
// leaves the file complete, and they go on with it.
//
// When this call ran the download itself and found the store's body longer than the session
// expected, it sets `*longer_body` (if given).
//
// The caller holds neither the session lock nor the table lock (the call takes the session's
// write lock itself). `services` must outlive the call.
boost::asio::awaitable<Expected<void, Errno>> ensure_backing_file(const rest::RemoteServices& services,
                                                                  std::shared_ptr<SessionLock> session,
                                                                  transfer::RetryPacing pacing = {},
                                                                  bool* longer_body = nullptr);

}  // namespace vorn::fs
