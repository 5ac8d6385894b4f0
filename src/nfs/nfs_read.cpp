// The NFS read path. NFS reads name a file, not an open handle, so each read reuses a handle of
// the core already open on the file's current version, or opens one that is released once
// `kNfsReleaseDelay` has passed without a read of it.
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

}  // namespace

boost::asio::awaitable<nfs_server::NfsResult<ReadResult>> nfs_read(std::shared_ptr<fs::FsState> state,
                                                                   std::shared_ptr<ReleaseScheduler> releases,
                                                                   fs::Ino ino, std::uint64_t offset,
                                                                   std::uint32_t count) {
  auto shared = co_await fs::shareable_open_handle(*state, ino);
  if (!shared) co_return unexpected(NfsStatus::io);
  std::optional<fs::CountedHandle> handle = std::move(*shared);
  if (!handle) {
    auto opened = co_await fs::open(*state, ino, 0);
    if (!opened) co_return unexpected(NfsStatus::io);
    // A passthrough descriptor (never asked for here) is closed with `opened`.
    const std::uint64_t fh = opened->fh;
    auto counted = co_await fs::lookup_open_handle(*state, fh);
    const auto executor = co_await boost::asio::this_coro::executor;
    // This read is the handle's first use.
    auto release = release_once_unused(state, releases, executor, ino, fh, 1);
    releases->schedule(executor, kNfsReleaseDelay, std::move(release));
    if (!counted) co_return unexpected(NfsStatus::io);
    handle = std::move(*counted);
  }

  auto bytes = co_await fs::read(*state, ino, *handle, offset, count);
  co_return read_result(std::move(bytes), count);
}

std::optional<nfs_server::NfsResult<ReadResult>> nfs_read_at_once(fs::FsState& state, fs::Ino ino,
                                                                  std::uint64_t offset, std::uint32_t count) {
  auto handle = fs::try_shareable_open_handle(state, ino);
  if (!handle) return std::nullopt;
  // As the adapter's read has it, so that the core's read span nests in it.
  auto span = tracing::span("fs:nfs-read");
  auto entered = span.enter();
  auto bytes = fs::try_read(state, ino, *handle, offset, count);
  if (!bytes) return std::nullopt;
  return read_result(std::move(*bytes), count);
}

}  // namespace vorn::nfs
