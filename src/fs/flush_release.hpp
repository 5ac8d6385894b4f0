// Turning an open file's local changes into a new remote version: the step that `fsync`,
// `release` and `truncate` of operations.hpp share.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "base/expected.hpp"
#include "fs/file_session.hpp"

namespace vorn::fs {

struct FsState;

// Uploads a dirty session as a new version, then files it under its new key and renews the
// cached slot. A clean session costs nothing; an upload failure leaves the session as it was
// (dirty, same version). A session whose file was unlinked meanwhile uploads nothing and
// counts as clean afterwards. The caller holds the session's write lock (`session` is what it
// guards) for the whole call and no table lock. Span "fs:flush_session" {path, dirty}.
boost::asio::awaitable<Expected<void, Errno>> flush_session(FsState& state, const std::shared_ptr<SessionLock>& lock,
                                                            FileSession& session);

}  // namespace vorn::fs
