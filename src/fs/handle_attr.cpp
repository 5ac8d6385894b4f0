#include <algorithm>
#include <cerrno>

#include "fs/fs_state.hpp"
#include "fs/open_handle.hpp"
#include "fs/operations.hpp"
#include "tracing/span.hpp"

namespace vorn::fs {

boost::asio::awaitable<Expected<NodeAttr, Errno>> get_node_for_handle(FsState& state, Ino ino, std::uint64_t fh) {
  auto span = tracing::span("fs:get_node_for_handle", {{"ino", ino}, {"fh", fh}});
  auto entered = span.enter();

  auto session = co_await session_for_handle(state, fh);
  if (!session) co_return unexpected(session.error());
  // The table lock is released by now: a session lock is never taken under it.
  auto guard = co_await (*session)->read();
  NodeAttr attr = guard->attr;
  attr.ino = ino;
  if (guard->backing) {
    auto meta = read_file_meta(guard->backing->fd.get());
    if (!meta) co_return unexpected(meta.error());
    // A backing file that is not complete may still lack the tail of the remote body that no
    // local write reached; the file is at least as long as that body.
    attr.size = guard->backing->complete ? meta->stx_size : std::max<std::uint64_t>(meta->stx_size, attr.size);
  }
  co_return attr;
}

}  // namespace vorn::fs
