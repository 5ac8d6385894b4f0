// Directory handles: open, list and close, over the node table.
#pragma once

#include <cstddef>
#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "base/expected.hpp"
#include "fs/dir_listing.hpp"

namespace vorn::fs {

struct FsState;

// A new directory handle on `ino`: get_node's errno, or ENOTDIR for a file. Span "fs:opendir".
boost::asio::awaitable<Expected<std::uint64_t, Errno>> opendir(FsState& state, Ino ino);

// The entries after `offset` through handle `fh` (a handle the table does not hold lists as a
// fresh one), listing the directory first when its children are not cached. Builds only the
// entries that fit in `reply_bytes` (see `dirent_reply_size`); `entry_count` still counts every
// remaining entry. Span "fs:readdir".
boost::asio::awaitable<Expected<DirListing, Errno>> readdir(FsState& state, Ino ino, std::uint64_t fh,
                                                            std::int64_t offset,
                                                            std::size_t reply_bytes = kUnlimitedReply);

// After a reply carrying the first `sent` entries of `listing` went out: moves the handle's
// cursor there, if the handle is still open (one write-lock hold).
boost::asio::awaitable<void> remember_dir_reply(FsState& state, std::uint64_t fh, DirListing listing,
                                                std::size_t sent);

// Removes the handle; a number the table does not hold is no error. Span "fs:releasedir".
boost::asio::awaitable<void> releasedir(FsState& state, std::uint64_t fh);

}  // namespace vorn::fs
