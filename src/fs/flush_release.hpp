// Turning an open file's local changes into a new remote version, and ending file handles.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "base/expected.hpp"
#include "fs/file_session.hpp"
#include "fs/node_attr.hpp"

namespace vorn::fs {

struct FsState;

// Uploads a dirty session as a new version, then files it under its new key and renews the
// cached slot. A clean session costs nothing; an upload failure leaves the session as it was
// (dirty, same version). A session whose file was unlinked meanwhile uploads nothing and
// counts as clean afterwards. The caller holds the session's write lock (`session` is what it
// guards) for the whole call and no table lock. Span "fs:flush_session" {path, dirty}.
boost::asio::awaitable<Expected<void, Errno>> flush_session(FsState& state, const std::shared_ptr<SessionLock>& lock,
                                                            FileSession& session);

// Completes and uploads the session behind `fh` when it is dirty. EBADF for a handle that is
// not open; EPERM for a dirty session on a read-only mount. Span "fs:fsync" {ino, fh, datasync};
// ino and datasync serve only the span.
boost::asio::awaitable<Expected<void, Errno>> fsync(FsState& state, Ino ino, std::uint64_t fh, bool datasync);

// Ends handle `fh`: removes it from the table and closes it to new operations, waits until the
// operations in flight on it have finished, then completes and uploads a dirty session. When
// that upload fails, the file's cached slot is dropped (its parent's listing goes stale), so the
// next access shows the store's file rather than changes that now exist nowhere. EBADF when the
// handle is not open. Span "fs:release" {ino, fh, flags}; ino and flags serve only it.
boost::asio::awaitable<Expected<void, Errno>> release(FsState& state, Ino ino, std::uint64_t fh, std::int32_t flags);

// How long a handle that the NFS read path opened stays open, so that reads of the same file
// soon after find its session already filled.
inline constexpr std::chrono::seconds kDelayedReleaseAfter{300};

// Sleeps `delay`, then releases `fh` inside the span "fs:release" and drops the result. Spawned
// detached; holds the state alive while it sleeps.
boost::asio::awaitable<void> release_task(std::shared_ptr<FsState> state, Ino ino, std::uint64_t fh,
                                          std::int32_t flags,
                                          std::chrono::milliseconds delay = kDelayedReleaseAfter);

}  // namespace vorn::fs
