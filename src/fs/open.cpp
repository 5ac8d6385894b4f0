#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "fs/backing_completion.hpp"
#include "fs/backing_file.hpp"
#include "fs/cache_refresh.hpp"
#include "fs/flush_release.hpp"
#include "fs/fs_state.hpp"
#include "fs/open_handle.hpp"
#include "base/os_error.hpp"
#include "fs/operations.hpp"
#include "tracing/debug_text.hpp"
#include "fs/sessions.hpp"
#include "fs/truncate.hpp"
#include "fs/unseen_writes.hpp"
#include "tracing/span.hpp"

namespace vorn::fs {

namespace {

using tracing::kDefaultTarget;
using tracing::Level;

Expected<void, Errno> open_slot_present(const NodeTable& table, Ino ino) {
  if (table.slots.find(ino)) return {};
  tracing::event(Level::Error, kDefaultTarget, "Inode slot refreshed but no entry found");
  return unexpected(EIO);
}

// Whether the new handle can change the backing file unseen: only through a shared writable
// mapping, which needs a descriptor open for reading and writing.
bool unseen_writes(const OpenConditions& conditions, std::int32_t flags) {
  return conditions.unseen_writes && (flags & O_ACCMODE) == O_RDWR;
}

// The session to wait for before an open of `ino` may make a session of its own: our upload of
// the file can reach the store, and a listing bring its new version into the cache, before the
// uploading session is filed under that version. A session made for it then would be a second
// one of the same file beside it, and each would go on without the other's writes. Null when
// the open can go on.
std::shared_ptr<SessionLock> upload_to_wait_for(const NodeTable& table, Ino ino) {
  const auto path = table.paths.path_of(ino);
  const NodeEntry* slot = table.slots.find(ino);
  const File* file = slot ? std::get_if<File>(slot) : nullptr;
  if (!path || !file) return nullptr;
  const SessionKey key = session_key(*path, file->info);
  if (find_session(table, key)) return nullptr;
  return uploading_session_of(table, key);
}

struct Registered {
  std::shared_ptr<SessionLock> session;
  std::uint64_t fh = 0;
};

// Under the table's write lock: the slot's session (shared or new) and a new handle on it.
Expected<Registered, Errno> register_handle(FsState& state, NodeTable& table, Ino ino, std::int32_t flags,
                                            const OpenConditions& conditions) {
  const auto path = table.paths.path_of(ino);
  if (!path) return unexpected(EIO);
  const NodeEntry* slot = table.slots.find(ino);
  if (!slot) return unexpected(EIO);
  if (std::holds_alternative<Missing>(*slot)) return unexpected(ENOENT);
  if (is_directory(*slot)) return unexpected(EISDIR);
  const NodeInfo& info = std::get<File>(*slot).info;

  const SessionKey key = session_key(*path, info);
  // A live session of the same version is shared as it is, its attributes included.
  std::shared_ptr<SessionLock> session = find_session(table, key);
  if (const auto& only = conditions.only_session; only && (!*only || session != *only)) {
    tracing::event(Level::Warn, kDefaultTarget, "open refused: the file is open as another version",
                   {{"path", *path}, {"version", tracing::debug_optional_text(info.version)}});
    return unexpected(EBUSY);
  }
  if (!session) session = new_file_session(table, *path, info, key);
  Ino first = 0;
  if (!session->status.first_ino.compare_exchange_strong(first, ino) && first != ino) {
    session->status.several_inodes.store(true, std::memory_order_release);
  }
  const std::uint64_t fh = state.handle_counter.next();
  table.file_handles.insert_or_assign(
      fh, std::make_shared<OpenHandle>(session, ino, unseen_writes(conditions, flags), opens_for_reading(flags)));
  return Registered{std::move(session), fh};
}

// O_TRUNC under the session's write lock: an empty, complete, dirty file without a download.
// A running download is withdrawn, so it writes no byte of the old body into the cut file.
boost::asio::awaitable<Expected<void, Errno>> truncate_at_open(FsState& state, SessionLock& lock,
                                                               FileSession& session) {
  auto fd = create_backing_file(session);
  if (!fd) co_return unexpected(fd.error());
  if (::ftruncate(*fd, 0) != 0) co_return unexpected(to_errno(errno));
  auto meta = read_file_meta(*fd);
  if (!meta) co_return unexpected(meta.error());
  session.dirty = true;
  session.written.clear();
  if (!session.backing) co_return unexpected(EIO);
  session.backing->complete = true;
  if (const auto& withdrawn = session.backing->active_download) {
    // Reads waiting for its bytes find the file complete now, without waiting for its end.
    withdrawn->wake_arrived([](std::uint64_t, std::uint64_t) { return true; });
  }
  session.backing->retire_download();
  backing_file_attr(session.attr, *meta);
  publish_status(lock, session, session.attr.size);

  auto table = co_await state.table.write();
  co_return renew_file_slot(*table, state.renewals, session.path,
                            NodeInfo{session.version, session.attr, session.node_id}, session.version, false);
}

// A close-on-exec duplicate of the complete backing file, for the kernel to read from.
boost::asio::awaitable<Expected<OwnedFd, Errno>> passthrough_descriptor(FsState& state,
                                                                                  std::shared_ptr<SessionLock> session) {
  if (auto ensured = co_await complete_backing_file(state, session); !ensured) {
    co_return unexpected(ensured.error());
  }
  auto guard = co_await session->read();
  if (!guard->backing) co_return unexpected(EIO);
  const int duplicate = ::fcntl(guard->backing->fd.get(), F_DUPFD_CLOEXEC, 0);
  if (duplicate < 0) co_return unexpected(to_errno(errno));
  co_return OwnedFd(duplicate);
}

// The errno of an open whose body could not be fetched. When the store no longer holds the
// session's node at its path (another client removed the file, or put another node or a
// directory there, and the cache had not heard of it), the name is what is gone: ENOENT, and the
// listing just made shows the path as the store holds it for the next look.
boost::asio::awaitable<Errno> body_failure(FsState& state, SessionLock& session, Errno failed) {
  std::string path;
  std::uint64_t node_id = 0;
  {
    auto guard = co_await session.read();
    path = guard->path;
    node_id = guard->node_id;
  }
  auto now = co_await refresh_file_node(state, std::move(path));
  if (now) co_return now->node_id == node_id ? failed : ENOENT;
  co_return now.error() == ENOENT || now.error() == EISDIR ? ENOENT : failed;
}

}  // namespace

boost::asio::awaitable<Expected<OpenedFile, Errno>> open(FsState& state, Ino ino, std::int32_t flags,
                                                         OpenConditions conditions) {
  auto span = tracing::span("fs:open", {{"ino", ino}, {"flags", flags}});
  auto entered = span.enter();

  if (state.read_only && (flags & kOpenWritingMask) != 0) co_return unexpected(EPERM);
  Registered opened;
  // A listing of a directory above the file drops its slot (the listed subdirectories' subtrees
  // become unknown); when that lands between the two locks, the slot is looked up again, as it
  // is after waiting for a change of the path.
  for (;;) {
    {
      auto ensure = tracing::span("fs:ensure_entry", {{"ino", ino}});
      auto ensuring = ensure.enter();
      auto present = co_await ensure_entry(state, ino, false, open_slot_present);
      if (!present) co_return unexpected(present.error());
    }
    auto table = co_await state.table.write();
    if (!table->slots.find(ino)) continue;
    // A rename or removal of the path (or of a directory above it) is at the service, and has
    // already collected the open files it carries along: a session made now would be missed and
    // upload to the old name at its close. The open is served once the change has ended, on what
    // the path holds then.
    if (const auto path = table->paths.path_of(ino); path && state.leaving.covers(*path)) {
      table.unlock();
      // Looked at again once registered, so an end of the change in between is not missed.
      auto change_ended = state.leaving.prepare_wait();
      if (state.leaving.covers(*path)) {
        tracing::event(Level::Info, kDefaultTarget, "open waits for a change of its path", {{"path", *path}});
        co_await change_ended.wait();
      }
      continue;
    }
    if (auto uploading = upload_to_wait_for(*table, ino)) {
      table.unlock();
      tracing::event(Level::Info, kDefaultTarget, "open waits for an upload of its file");
      // The upload holds the session's write lock until the session is filed anew.
      (void)co_await uploading->read();
      continue;
    }
    auto registered = register_handle(state, *table, ino, flags, conditions);
    if (!registered) co_return unexpected(registered.error());
    opened = std::move(*registered);
    break;
  }

  // From here on every failure releases the new handle, so the table keeps none that no caller
  // knows.
  auto fail = [&](Errno error) -> boost::asio::awaitable<Expected<OpenedFile, Errno>> {
    (void)co_await release(state, ino, opened.fh, flags);
    co_return unexpected(error);
  };

  {
    auto guard = co_await opened.session->write();
    // First, so that every release of the new handle, the one undoing this open included, finds
    // it counted.
    ++guard->handles;
    if (opens_for_reading(flags)) ++guard->readable_handles;
    // Nothing is changed for a caller gone while the open waited (for an upload of the file).
    if (conditions.wanted && !conditions.wanted()) {
      guard.unlock();
      co_return co_await fail(EINTR);
    }
    tracing::event(Level::Info, kDefaultTarget, "open resolved file",
                   {{"path", guard->path},
                    {"node_id", guard->node_id},
                    {"version", tracing::debug_optional_text(guard->version)},
                    {"size", guard->attr.size}});
    // Counted before the truncation, which must be the last step that can fail.
    if (unseen_writes(conditions, flags)) {
      if (auto added = add_unseen_writer(*guard); !added) {
        guard.unlock();
        co_return co_await fail(added.error());
      }
    }
    if ((flags & kOpenTruncate) != 0) {
      auto truncated = co_await truncate_at_open(state, *opened.session, *guard);
      if (!truncated) {
        guard.unlock();
        co_return co_await fail(truncated.error());
      }
    }
  }

  if (state.passthrough.load(std::memory_order_acquire) && (flags & kOpenNotPassthroughMask) == 0) {
    auto duplicate = co_await passthrough_descriptor(state, opened.session);
    if (!duplicate) {
      const Errno failed = co_await body_failure(state, *opened.session, duplicate.error());
      co_return co_await fail(failed);
    }
    tracing::event(Level::Info, kDefaultTarget, "open using read-only passthrough", {{"fh", opened.fh}});
    co_return OpenedFile{opened.fh, std::move(*duplicate), std::move(opened.session)};
  }
  co_return OpenedFile{opened.fh, {}, std::move(opened.session)};
}

}  // namespace vorn::fs
