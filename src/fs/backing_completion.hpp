// Completing a session's backing file for an operation of the core, and what a remote body
// shorter than the cached size means for the cache.
#pragma once

#include <cstdint>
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

// `complete_backing_file` for a caller that uploads the whole file next (a sync, a release, a
// truncation). When the store's object turns out shorter than the session expected (another
// client wrote a shorter version since the session took its size), the session takes the
// store's current size and the file is completed again, a few times at most: the local writes
// go on top of the body the store holds now, as they do when that body grew, and the file ends
// where that body or the last local write ends. Without that the upload could never be made,
// and the local writes would go with the session.
//
// The caller holds neither the session lock nor the table lock.
boost::asio::awaitable<Expected<void, Errno>> complete_backing_file_for_upload(FsState& state,
                                                                               std::shared_ptr<SessionLock> session);

// Whether a read of [offset, end) finds its bytes in the backing file: all of them are there
// once it is complete; before, those that local writes put there, and those that the running
// download has brought. Past the file's end there is nothing to wait for, once the download's
// answers have shown that the remote body ends there too (it may have grown since the session
// took its size; the download then brings the rest after the expected bytes). Bytes of the
// file that neither holds (zeros beyond the remote size, up to local writes further on) wait
// for the whole download, which checks the remote body first. The caller holds the session
// lock.
bool range_arrived(const FileSession& session, std::uint64_t offset, std::uint64_t end);

// The session's read lock, held once the bytes a read wants are in the backing file.
using SessionReadGuard = SessionLock::ReadGuard;

// Waits until the bytes [offset, end) are in the backing file, or the file is complete, and
// gives the session's read lock held at that moment. When no download runs, one is started in a
// task of its own: it goes on to the whole body after this read is answered, and later reads
// (and every other caller of `complete_backing_file`) join it. So a read waits for its own range
// only, not for the whole body. A read of nothing completes the whole file first. A download
// that fails gives its errno (EIO for a remote body shorter than expected, whose slot is expired
// first, as `complete_backing_file` does).
//
// The caller holds neither the session lock nor the table lock.
boost::asio::awaitable<Expected<SessionReadGuard, Errno>> await_local_range(FsState& state,
                                                                            std::shared_ptr<SessionLock> session,
                                                                            std::uint64_t offset, std::uint64_t end);

}  // namespace vorn::fs
