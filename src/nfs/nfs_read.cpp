// The NFS read path. NFS reads name a file, not an open handle, so each read reuses a handle of
// the core already open on the file's current version, or opens one that is released once
// `kNfsReleaseDelay` has passed without a read of it.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "fs/operations.hpp"
#include "nfs/nfs_adapter.hpp"
#include "tracing/span.hpp"

namespace vorn::nfs {

using nfs_server::NfsStatus;
using nfs_server::ReadResult;

namespace {

// No file holds a byte at or past the largest size a file may have, which is the size the server
// reports to clients; a client may still ask from any 64-bit offset.
constexpr std::uint64_t kLargestFileSize = std::numeric_limits<std::int64_t>::max();

// The part of `count` bytes from `offset` (below the largest size) that a file could hold.
std::uint32_t holdable_count(std::uint64_t offset, std::uint32_t count) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(count, kLargestFileSize - offset));
}

// End of file goes by the count the client asked for.
nfs_server::NfsResult<ReadResult> read_result(Expected<std::vector<char>, Errno> bytes, std::uint32_t count) {
  if (!bytes) return unexpected(NfsStatus::io);
  const bool eof = bytes->size() < count;
  return ReadResult{std::move(*bytes), eof};
}

// Releases handle `fh` of file `ino` once a whole delay has passed without an operation on it,
// `uses_seen` being its count of uses when this delay began; a read still waiting for its bytes
// keeps it in use too. A client never closes a file, and the handle still shared by its reads may
// be the last one of the file's session: released, it would stop the session's unfinished
// download, and the next read would fetch the body again from its first byte.
boost::asio::awaitable<void> release_once_unused(std::shared_ptr<fs::FsState> state,
                                                 std::shared_ptr<ReleaseScheduler> releases,
                                                 boost::asio::any_io_executor executor, fs::Ino ino,
                                                 std::uint64_t fh, std::uint64_t uses_seen) {
  const auto uses = co_await fs::handle_uses(*state, fh);
  if (uses && (uses->begun != uses_seen || uses->running != 0)) {
    auto again = release_once_unused(state, releases, executor, ino, fh, uses->begun);
    releases->schedule(std::move(executor), kNfsReleaseDelay, std::move(again));
    co_return;
  }
  co_await fs::release_and_forget(std::move(state), ino, fh, 0);
}

// A handle on the session that an open of file `ino` would share now, counted in flight: one
// already open, or one opened here and released once a whole delay passes without a read.
boost::asio::awaitable<Expected<fs::CountedHandle, Errno>> handle_for_read(std::shared_ptr<fs::FsState> state,
                                                                         std::shared_ptr<ReleaseScheduler> releases,
                                                                         fs::Ino ino) {
  auto shared = co_await fs::shareable_open_handle(*state, ino);
  if (!shared) co_return unexpected(shared.error());
  if (*shared) co_return std::move(**shared);
  auto opened = co_await fs::open(*state, ino, 0);
  if (!opened) co_return unexpected(opened.error());
  // A passthrough descriptor (never asked for here) is closed with `opened`.
  const std::uint64_t fh = opened->fh;
  auto counted = co_await fs::lookup_open_handle(*state, fh);
  const auto executor = co_await boost::asio::this_coro::executor;
  // This read is the handle's first use.
  auto release = release_once_unused(state, releases, executor, ino, fh, 1);
  releases->schedule(executor, kNfsReleaseDelay, std::move(release));
  co_return counted;
}

}  // namespace

boost::asio::awaitable<nfs_server::NfsResult<ReadResult>> nfs_read(std::shared_ptr<fs::FsState> state,
                                                                   std::shared_ptr<ReleaseScheduler> releases,
                                                                   fs::Ino ino, std::uint64_t offset,
                                                                   std::uint32_t count) {
  if (offset >= kLargestFileSize) {
    // Nothing there to read, but only a file answers it.
    auto known = co_await fs::shareable_open_handle(*state, ino);
    if (!known) co_return unexpected(NfsStatus::io);
    co_return ReadResult{{}, count > 0};
  }
  const std::uint32_t holdable = holdable_count(offset, count);
  auto handle = co_await handle_for_read(state, releases, ino);
  if (!handle) co_return unexpected(NfsStatus::io);
  auto bytes = co_await fs::read(*state, ino, *handle, offset, holdable);
  if (!bytes) {
    // The read may have found the cache out of date: a body shorter than the file's cached size
    // gives up its slot. A client has no open to do again, so the version that the cache shows
    // now is read, once, when it is another than the one whose read failed.
    auto now = co_await handle_for_read(state, releases, ino);
    if (now && now->session != handle->session) {
      handle = std::move(now);
      bytes = co_await fs::read(*state, ino, *handle, offset, holdable);
    }
  }
  co_return read_result(std::move(bytes), count);
}

std::optional<nfs_server::NfsResult<ReadResult>> nfs_read_at_once(fs::FsState& state, fs::Ino ino,
                                                                  std::uint64_t offset, std::uint32_t count) {
  // The read as a task answers these.
  if (offset >= kLargestFileSize) return std::nullopt;
  auto handle = fs::try_shareable_open_handle(state, ino);
  if (!handle) return std::nullopt;
  // As the adapter's read has it, so that the core's read span nests in it.
  auto span = tracing::span("fs:nfs-read");
  auto entered = span.enter();
  auto bytes = fs::try_read(state, ino, *handle, offset, holdable_count(offset, count));
  if (!bytes) return std::nullopt;
  return read_result(std::move(*bytes), count);
}

}  // namespace vorn::nfs
