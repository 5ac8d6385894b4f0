#include "fs/truncate.hpp"

#include <unistd.h>

#include <cerrno>
#include <limits>

#include "fs/backing_completion.hpp"
#include "fs/backing_file.hpp"
#include "fs/cache_refresh.hpp"
#include "fs/flush_release.hpp"
#include "fs/fs_state.hpp"
#include "fs/open_handle.hpp"
#include "fs/operations.hpp"
#include "fs/sessions.hpp"
#include "tracing/span.hpp"

namespace vorn::fs {

namespace {

// ftruncate takes a signed length.
constexpr std::uint64_t kMaxFileLength = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());

Expected<void, Errno> file_slot_check(const NodeTable& table, Ino ino) {
  const NodeEntry* slot = table.slots.find(ino);
  if (!slot) return unexpected(EIO);
  if (std::holds_alternative<Missing>(*slot)) return unexpected(ENOENT);
  if (is_directory(*slot)) return unexpected(EISDIR);
  return {};
}

Expected<void, Errno> set_length(int fd, std::uint64_t size) {
  if (size > kMaxFileLength) return unexpected(EIO);
  while (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    if (errno != EINTR) return unexpected(to_errno(errno));
  }
  return {};
}

std::string debug_optional_handle(std::optional<std::uint64_t> fh) {
  return fh ? "Some(" + std::to_string(*fh) + ")" : "None";
}

// A file removed or replaced while open has no remote body left to complete its copy with: the
// removal completed the copies that any descriptor can read, and the descriptors' own bytes are
// all there is (as for its flush).
boost::asio::awaitable<Expected<void, Errno>> complete_unless_removed(FsState& state,
                                                                      std::shared_ptr<SessionLock> session) {
  bool unlinked = false;
  {
    auto look = co_await session->read();
    unlinked = look->unlinked;
  }
  if (unlinked) co_return Expected<void, Errno>{};
  auto ensured = co_await complete_backing_file_for_upload(state, session);
  if (ensured) co_return ensured;
  // A removal that overtook the completion took the need for the body away.
  auto look = co_await session->read();
  if (look->unlinked) co_return Expected<void, Errno>{};
  co_return ensured;
}

boost::asio::awaitable<Expected<NodeAttr, Errno>> truncate_through_handle(FsState& state, std::uint64_t fh,
                                                                          std::uint64_t size) {
  // Counted in flight until the end, so a release of the handle waits for the truncation.
  auto handle = co_await lookup_open_handle(state, fh);
  if (!handle) co_return unexpected(handle.error());
  const std::shared_ptr<SessionLock>& session = handle->session;

  if (auto ensured = co_await complete_unless_removed(state, session); !ensured) {
    co_return unexpected(ensured.error());
  }
  auto guard = co_await session->write();
  FileSession& s = *guard;
  if (!s.backing && s.unlinked) {
    if (auto made = create_backing_file(s); !made) co_return unexpected(made.error());
  }
  if (!s.backing) co_return unexpected(EIO);
  if (auto cut = set_length(s.backing->fd.get(), size); !cut) co_return unexpected(cut.error());
  s.dirty = true;
  publish_status(*session, s, size);

  if (auto flushed = co_await flush_session(state, session, s); !flushed) co_return unexpected(flushed.error());
  if (s.unlinked) {
    // The file was removed or replaced while open, and nothing was uploaded: its name is gone
    // or holds another file, which must not lend this session its version or key. The handle's
    // own bytes are all there is.
    auto meta = read_file_meta(s.backing->fd.get());
    if (!meta) co_return unexpected(meta.error());
    backing_file_attr(s.attr, *meta);
    publish_status(*session, s, s.attr.size);
    co_return s.attr;
  }
  auto node = co_await refresh_file_node(state, s.path);
  if (!node) co_return unexpected(node.error());

  // The service's view wins; the session moves to the key that later opens will compute.
  const SessionKey flushed_key = key_of(s);
  s.version = node->version;
  s.attr = node->attr;
  s.node_id = node->node_id;
  publish_status(*session, s, s.attr.size);
  {
    auto table = co_await state.table.write();
    refile_session(*table, session, flushed_key, key_of(s));
  }
  co_return node->attr;
}

boost::asio::awaitable<bool> number_retired(FsState& state, Ino ino) {
  auto table = co_await state.table.read();
  co_return table->paths.is_retired(ino);
}

}  // namespace

boost::asio::awaitable<Expected<NodeAttr, Errno>> truncate(FsState& state, Ino ino, std::uint64_t size,
                                                           std::optional<std::uint64_t> fh) {
  auto span = tracing::span("fs:truncate",
                            {{"ino", ino}, {"size", tracing::empty}, {"fh", debug_optional_handle(fh)}});
  auto entered = span.enter();

  if (state.read_only) co_return unexpected(EPERM);
  {
    auto ensure = tracing::span("fs:ensure_entry", {{"ino", ino}});
    auto ensuring = ensure.enter();
    auto checked = co_await ensure_entry(state, ino, false, file_slot_check);
    // The inode of a file that our own unlink or rename took from its name has no path any
    // more, but an open handle still holds the file itself: also when the call names the file
    // by a path the kernel still leads to that inode (its entry outlives our rename briefly).
    if (!checked && checked.error() == ENOENT && co_await number_retired(state, ino)) {
      if (!fh) fh = co_await handle_open_on(state, ino);
      // Nothing holds it: the kernel looks the name up again and finds what is there now.
      if (!fh) co_return unexpected(ESTALE);
    } else if (!checked) {
      co_return unexpected(checked.error());
    }
  }
  if (fh) co_return co_await truncate_through_handle(state, *fh, size);

  auto opened = co_await open(state, ino, kOpenReadWrite);
  if (!opened) co_return unexpected(opened.error());
  auto truncated = co_await truncate(state, ino, size, opened->fh);
  auto released = co_await release(state, ino, opened->fh, kOpenReadWrite);
  if (!truncated) co_return unexpected(truncated.error());
  if (!released) co_return unexpected(released.error());
  co_return truncated;
}

boost::asio::awaitable<Expected<NodeInfo, Errno>> refresh_file_node(FsState& state, std::string path) {
  auto span = tracing::span("fs:refresh_file_node", {{"path", path}});
  auto entered = span.enter();
  auto node = co_await refresh_and_then(state, path, [](const NodeTable& table, Ino ino) -> Expected<NodeInfo, Errno> {
    const NodeEntry* slot = table.slots.find(ino);
    if (!slot) return unexpected(EIO);
    if (std::holds_alternative<Missing>(*slot)) return unexpected(ENOENT);
    if (is_directory(*slot)) return unexpected(EISDIR);
    return NodeInfo(std::get<File>(*slot).info);
  });
  if (!node) co_return unexpected(node.error());
  co_return std::move(*node);
}

}  // namespace vorn::fs
