// Reads and writes of open files. Both work on the session's local backing file only: a read
// whose range is not local has the backing file completed first; a write records its range and
// marks the session dirty for the next flush.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/expected.hpp"
#include "fs/node_attr.hpp"

namespace vorn::fs {

struct FsState;

// The bytes of one positional read of `size` bytes at `offset` (fewer at the end of the file,
// none past it). Counts nothing in flight: the front end holds a `lookup_open_handle` guard
// around the call. EBADF for a handle that is not open, EIO when offset + size overflows.
// `ino` serves only the span "fs:read" {ino, fh, offset, size}.
boost::asio::awaitable<Expected<std::vector<char>, Errno>> read(FsState& state, Ino ino, std::uint64_t fh,
                                                                std::uint64_t offset, std::uint32_t size);

// One positional write of `data` at `offset`; the count written. Counts itself in flight on the
// handle. EPERM on a read-only mount (before the handle is looked up), EBADF for a handle that
// is not open, EIO when offset + count overflows or the count does not fit 32 bits, the OS
// error of the write otherwise. Span "fs:write" {ino, fh, offset, size}.
boost::asio::awaitable<Expected<std::uint32_t, Errno>> write(FsState& state, Ino ino, std::uint64_t fh,
                                                             std::int64_t offset, std::span<const char> data);

}  // namespace vorn::fs
