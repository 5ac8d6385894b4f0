// Backing files of sessions: made on first need, completed by one download per session.
#pragma once

#include <memory>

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

// Makes sure the backing file holds the whole remote body with the local writes on top. A
// complete session returns at once; otherwise one download runs per session: the first caller
// starts it and later callers wait for its outcome. On success `backing` is present and
// complete. A download that was superseded (its session got another active download, or none)
// gives EIO to its starter and its waiters.
//
// The caller holds neither the session lock nor the table lock (the call takes the session's
// write lock itself). `services` must outlive the call.
boost::asio::awaitable<Expected<void, Errno>> ensure_backing_file(const rest::RemoteServices& services,
                                                                  std::shared_ptr<SessionLock> session,
                                                                  transfer::RetryPacing pacing = {});

}  // namespace vorn::fs
