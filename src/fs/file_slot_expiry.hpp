// Giving up what the cache shows of a file that the store does not hold.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

namespace vorn::fs {

struct FsState;

// Drops the cached slot of `path` (its parent's listing goes stale) and forgets a local renewal
// of it, so that the next access lists the file afresh from the store and no late listing is
// outranked by a renewal of bytes the store never got. Takes the table's write lock.
boost::asio::awaitable<void> expire_file_and_renewal(FsState& state, std::string path);

}  // namespace vorn::fs
