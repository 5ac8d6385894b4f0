// Completing a session's backing file for an operation of the core, and what a remote body
// shorter than the cached size means for the cache.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "base/expected.hpp"
#include "fs/file_session.hpp"

namespace vorn::fs {

struct FsState;

// `ensure_backing_file` on the mount's services. A download that finds the store's object
// shorter than the size the session took from the file's slot shows that slot out of date, for
// every later open too: the slot is expired (and a local renewal of the path forgotten), so the
// next access lists the file afresh instead of failing the same way. The caller gets EIO then,
// as for any other remote failure; the session itself is left as it is.
//
// The caller holds neither the session lock nor the table lock.
boost::asio::awaitable<Expected<void, Errno>> complete_backing_file(FsState& state,
                                                                    std::shared_ptr<SessionLock> session);

}  // namespace vorn::fs
