// Reads and writes of open files. Both work on the session's local backing file only: a read
// whose range is not local has the backing file completed first; a write records its range and
// marks the session dirty for the next flush.
#pragma once

#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/expected.hpp"
#include "fs/node_attr.hpp"
#include "fs/open_handle.hpp"
#include "tracing/span.hpp"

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

// A write that found its session's write lock taken (an upload holds it for its whole length).
// Its handle stays counted in flight, so a release waits for it, until `finish_write` has ended
// or this is dropped.
struct PendingWrite {
  CountedHandle handle;
  tracing::Span span;  // the write's "fs:write", entered again by `finish_write`
};

// The count written at once, or the write still to be finished.
using WriteAttempt = std::variant<std::uint32_t, PendingWrite>;

// `write` for a caller that must not wait for a session lock: writes at once when the session's
// write lock is free, else writes nothing and hands the counted handle back. The errors of
// `write`, under the same span.
boost::asio::awaitable<Expected<WriteAttempt, Errno>> try_write(FsState& state, Ino ino, std::uint64_t fh,
                                                                std::int64_t offset, std::span<const char> data);

// Waits for the session's write lock and writes, as `write` does; the in-flight count ends
// before this returns.
boost::asio::awaitable<Expected<std::uint32_t, Errno>> finish_write(PendingWrite pending, std::int64_t offset,
                                                                    std::span<const char> data);

}  // namespace vorn::fs
