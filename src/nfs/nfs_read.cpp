// The NFS read path. NFS reads name a file, not an open handle, so each read finds the file's
// current version, reuses a handle of the core already open on that version, or opens one that
// is released `kNfsReleaseDelay` after its open.
#include <cerrno>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "fs/cache_refresh.hpp"
#include "fs/flush_release.hpp"
#include "fs/fs_state.hpp"
#include "fs/open.hpp"
#include "fs/open_handle.hpp"
#include "fs/read_write.hpp"
#include "nfs/nfs_adapter.hpp"
#include "tracing/span.hpp"

namespace vorn::nfs {

namespace {

using nfs_server::NfsStatus;
using nfs_server::ReadResult;

// Which remote version a file slot shows: what a session of it is keyed by.
struct FileVersion {
  std::string path;
  std::uint64_t node_id = 0;
  std::optional<std::string> version;
};

Expected<FileVersion, Errno> file_version(const fs::NodeTable& table, fs::Ino ino) {
  const std::string* path = table.paths.path_of(ino);
  const fs::NodeEntry* slot = table.slots.find(ino);
  if (!path || !slot) return unexpected(EIO);
  if (std::holds_alternative<fs::Missing>(*slot)) return unexpected(ENOENT);
  const auto* file = std::get_if<fs::File>(slot);
  if (!file) return unexpected(EISDIR);
  return FileVersion{*path, file->info.node_id, file->info.version};
}

// An open handle whose session holds `wanted`, counted in flight so that its release waits for
// this read. Sessions whose lock is taken are passed over: the table lock is held here, and a
// task holding a session's lock may be waiting for the table lock.
boost::asio::awaitable<std::optional<fs::CountedHandle>> reusable_handle(fs::FsState& state,
                                                                         const FileVersion& wanted) {
  std::optional<std::uint64_t> chosen;
  {
    auto table = co_await state.cache.read();
    for (const auto& [fh, handle] : table->file_handles) {
      auto session = handle->session->try_read();
      if (!session) continue;
      const fs::FileSession& s = **session;
      if (s.path == wanted.path && s.node_id == wanted.node_id && s.version == wanted.version) {
        chosen = fh;
        break;
      }
    }
  }
  if (!chosen) co_return std::nullopt;
  // Released since the scan: open another one instead.
  auto counted = co_await fs::lookup_open_handle(state, *chosen);
  if (!counted) co_return std::nullopt;
  co_return std::move(*counted);
}

boost::asio::awaitable<void> delayed_release(std::shared_ptr<fs::FsState> state, fs::Ino ino, std::uint64_t fh) {
  (void)co_await fs::release(*state, ino, fh, 0);
}

}  // namespace

boost::asio::awaitable<nfs_server::NfsResult<ReadResult>> nfs_read(std::shared_ptr<fs::FsState> state,
                                                                   ReleaseScheduler& releases, fs::Ino ino,
                                                                   std::uint64_t offset, std::uint32_t count) {
  Expected<FileVersion, Errno> wanted = unexpected(EIO);
  {
    auto span = tracing::span("fs:ensure_entry", {{"ino", ino}});
    auto entered = span.enter();
    wanted = co_await fs::ensure_entry(*state, ino, false, file_version);
  }
  if (!wanted) co_return unexpected(NfsStatus::io);

  std::optional<fs::CountedHandle> handle = co_await reusable_handle(*state, *wanted);
  if (!handle) {
    auto opened = co_await fs::open(*state, ino, 0);
    if (!opened) co_return unexpected(NfsStatus::io);
    // A passthrough descriptor (never asked for here) is closed with `opened`.
    const std::uint64_t fh = opened->fh;
    auto counted = co_await fs::lookup_open_handle(*state, fh);
    releases.schedule(co_await boost::asio::this_coro::executor, kNfsReleaseDelay, delayed_release(state, ino, fh));
    if (!counted) co_return unexpected(NfsStatus::io);
    handle = std::move(*counted);
  }

  auto bytes = co_await fs::read(*state, ino, handle->fh, offset, count);
  if (!bytes) co_return unexpected(NfsStatus::io);
  const bool eof = bytes->size() < count;
  co_return ReadResult{std::move(*bytes), eof};
}

}  // namespace vorn::nfs
