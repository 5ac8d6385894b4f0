#include "fs/flush_release.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "fs/backing_completion.hpp"
#include "fs/file_slot_expiry.hpp"
#include "fs/fs_state.hpp"
#include "fs/open_handle.hpp"
#include "fs/operations.hpp"
#include "fs/sessions.hpp"
#include "fs/truncate.hpp"
#include "fs/unseen_writes.hpp"
#include "rest/get_subtree.hpp"
#include "tracing/span.hpp"
#include "transfer/upload.hpp"

namespace vorn::fs {

namespace {

using tracing::kDefaultTarget;
using tracing::Level;

void mark_clean(SessionLock& lock, FileSession& session) {
  session.written.clear();
  session.dirty = false;
  publish_status(lock, session, session.attr.size);
}

// Under the session's write lock: lists the file's path and, when `takes` finds the node shown
// there is the session's from now on (and updates the session to it), files the session anew.
// Left as it is when the listing fails.
boost::asio::awaitable<void> follow_stored_node(FsState& state, const std::shared_ptr<SessionLock>& lock,
                                                FileSession& session,
                                                bool (*takes)(FileSession&, const NodeInfo&, const NodeTable&)) {
  auto node = co_await refresh_file_node(state, session.path);
  if (!node) co_return;
  const SessionKey filed_key = key_of(session);
  auto table = co_await state.table.write();
  if (!takes(session, *node, *table)) co_return;
  refile_session(*table, lock, filed_key, key_of(session));
}

// After its upload made the file anew (another client had removed or moved it): the session is
// the new node's from now on. Its handles still open go on writing the file now at the path, so
// later opens must share it and stats must show its local length, and both find it by node id.
// Not when the listing shows another version.
bool takes_new_node(FileSession& session, const NodeInfo& node, const NodeTable&) {
  if (node.version != session.version || node.node_id == session.node_id) return false;
  session.node_id = node.node_id;
  return true;
}

// After its upload failed with EIO: the end of the upload may have been made and only its
// answer lost, and the store then holds a version of these bytes, which an announcement or a
// listing puts in the cache. The session is filed under a newer version of its node that the
// store shows, and stays dirty, as nothing tells whose version it is: a later open finding that
// version listed shares the session and its unsaved writes, where a session of its own would
// read the store's bytes and its close undo these writes. Had another client made that version,
// this session's close replaces it all the same. A session an open already made of that version
// keeps its place: taken over, it would be filed nowhere, and our renames and removals would
// pass it by.
bool takes_version_made_unheard(FileSession& session, const NodeInfo& node, const NodeTable& table) {
  if (node.node_id != session.node_id || node.version == session.version) return false;
  SessionKey newer_key = key_of(session);
  newer_key.version = node.version;
  if (auto filed = table.sessions.find(newer_key); filed != table.sessions.end() && !filed->second.expired()) {
    return false;
  }
  session.version = node.version;
  return true;
}

// Under the session's write lock, at a release. A download that a read started in a task of its
// own goes on after the read is answered; once the file's last handle has closed with nothing
// to upload, nobody needs the rest of the body, and it is stopped rather than fetched to the end
// (so that reading the head of many large files never leaves all their downloads running).
void stop_unneeded_download(FileSession& session) {
  if (session.handles != 0 || session.dirty || !session.backing) return;
  const auto& download = session.backing->active_download;
  if (!download || !download->background() || download->stopped()) return;
  download->stop();
  tracing::event(Level::Info, kDefaultTarget, "backing file download stopped: the file's last handle closed",
                 {{"path", session.path}});
}

// Waits until no operation is in flight on a handle that can no longer gain any.
boost::asio::awaitable<void> wait_idle(OpenHandle& handle) {
  for (;;) {
    // Registered before the look, so a decrement to zero in between still wakes this wait.
    auto woken = handle.idle.prepare();
    if (handle.in_flight.load(std::memory_order_acquire) == 0) co_return;
    co_await woken.wait();
  }
}

// Marks the session `uploading` until its flush ends, however it ends.
struct UploadMark {
  explicit UploadMark(SessionLock& lock) : lock(lock) { lock.status.uploading.store(true, std::memory_order_release); }
  UploadMark(const UploadMark&) = delete;
  UploadMark& operator=(const UploadMark&) = delete;
  ~UploadMark() { lock.status.uploading.store(false, std::memory_order_release); }
  SessionLock& lock;
};

}  // namespace

boost::asio::awaitable<Expected<void, Errno>> flush_session(FsState& state, const std::shared_ptr<SessionLock>& lock,
                                                            FileSession& session) {
  auto span = tracing::span("fs:flush_session", {{"path", session.path}, {"dirty", session.dirty}});
  auto entered = span.enter();

  if (auto taken = take_unseen_changes(*lock, session); !taken) co_return unexpected(taken.error());
  if (!session.dirty) {
    tracing::event(Level::Info, kDefaultTarget, "flush skipped clean session");
    co_return Expected<void, Errno>{};
  }
  if (session.unlinked) {
    // The file is gone remotely; uploading would bring it back under its old name. Its written
    // ranges stay: they are still the only copy of those bytes, which a download that is still
    // bringing in the old body must leave alone.
    tracing::event(Level::Info, kDefaultTarget, "flush skipped unlinked session");
    session.dirty = false;
    publish_status(*lock, session, session.attr.size);
    co_return Expected<void, Errno>{};
  }
  if (!session.backing) co_return unexpected(EIO);
  const int fd = session.backing->fd.get();
  auto meta = read_file_meta(fd);
  if (!meta) co_return unexpected(meta.error());
  const std::uint64_t size = meta->stx_size;
  auto content = content_before_upload(session);
  if (!content) co_return unexpected(content.error());
  const SessionKey old_key = key_of(session);

  tracing::event(Level::Info, kDefaultTarget, "flushing dirty session", {{"path", session.path}, {"size", size}});
  // Until the session is filed under the version it makes (or the upload has failed), an open
  // that finds that version in the cache waits for it rather than making a second session.
  const UploadMark marked(*lock);
  // The session's write lock keeps the file's bytes unchanged for the whole upload.
  std::string remote_path = rest::remote_uri(state.remote, session.path);
  auto version = co_await transfer::upload_file(state.remote, std::move(remote_path), size, fd);
  if (!version) {
    if (version.error() == EIO) co_await follow_stored_node(state, lock, session, takes_version_made_unheard);
    co_return unexpected(version.error());
  }

  session.version = std::move(*version);
  backing_file_attr(session.attr, *meta);
  bool made_anew = false;
  {
    auto table = co_await state.table.write();
    refile_session(*table, lock, old_key, key_of(session));
    if (shows_nothing_at(*table, session.path)) {
      // Another client removed or moved the file while it was open here, and the upload made it
      // anew as a node that no announcement will lead the cache to: the name is listed again.
      state.renewals.record_change(session.path, LocalChange::Kind::created);
      expire_file_slot(*table, session.path);
      made_anew = true;
    } else {
      auto renewed = renew_file_slot(*table, state.renewals, session.path,
                                     NodeInfo{session.version, session.attr, session.node_id}, old_key.version, true);
      if (!renewed) co_return unexpected(renewed.error());
    }
  }
  if (made_anew) co_await follow_stored_node(state, lock, session, takes_new_node);
  mark_clean(*lock, session);
  note_uploaded(session, stamp_of(*meta), *content);
  co_return Expected<void, Errno>{};
}

bool has_unsaved_changes(const CountedHandle& handle) {
  return handle.session->status.dirty.load(std::memory_order_acquire);
}

boost::asio::awaitable<Expected<void, Errno>> fsync(FsState& state, Ino ino, std::uint64_t fh, bool datasync) {
  auto span = tracing::span("fs:fsync", {{"ino", ino}, {"fh", fh}, {"datasync", datasync}});
  auto entered = span.enter();

  auto handle = co_await handle_for(state, fh);
  if (!handle) co_return unexpected(handle.error());
  const std::shared_ptr<SessionLock>& session = (*handle)->session;
  bool dirty = false;
  bool unlinked = false;
  {
    auto guard = co_await session->read();
    // Changes made behind the core's back count until the flush has looked at them.
    dirty = guard->dirty || may_hold_unseen_changes(*guard);
    unlinked = guard->unlinked;
  }
  if (dirty && state.read_only) co_return unexpected(EPERM);
  if (!dirty) {
    tracing::event(Level::Info, kDefaultTarget, "fsync skipped clean session");
    co_return Expected<void, Errno>{};
  }
  // An unlinked file has no remote body left to complete it with; its flush uploads nothing.
  if (!unlinked) {
    if (auto ensured = co_await complete_backing_file_for_upload(state, session); !ensured) {
      // A removal of the file that overtook this sync took its body away, and with it the need
      // for it: the flush below uploads nothing then.
      auto look = co_await session->read();
      if (!look->unlinked) co_return unexpected(ensured.error());
    }
  }
  auto guard = co_await session->write();
  // A handle whose mapping may have stored unseen: its sync takes every such store so far, those
  // that changed no stamp of the backing file too.
  if ((*handle)->unseen_writes && !guard->unlinked) {
    if (auto looked = take_unseen_content_changes(*session, *guard); !looked) co_return unexpected(looked.error());
  }
  co_return co_await flush_session(state, session, *guard);
}

boost::asio::awaitable<Expected<void, Errno>> release(FsState& state, Ino ino, std::uint64_t fh, std::int32_t flags) {
  auto span = tracing::span("fs:release", {{"ino", ino}, {"fh", fh}, {"flags", flags}});
  auto entered = span.enter();

  std::shared_ptr<OpenHandle> handle;
  {
    auto table = co_await state.table.write();
    auto found = table->file_handles.find(fh);
    if (found == table->file_handles.end()) co_return unexpected(EBADF);
    handle = std::move(found->second);
    table->file_handles.erase(found);
    if (handle->closed.exchange(true, std::memory_order_acq_rel)) co_return unexpected(EBADF);
  }
  co_await wait_idle(*handle);

  const std::shared_ptr<SessionLock>& session = handle->session;
  Expected<void, Errno> flushed;
  auto guard = co_await session->write();
  if (handle->unseen_writes) remove_unseen_writer(*guard);
  if (guard->handles > 0) --guard->handles;
  if (handle->readable && guard->readable_handles > 0) --guard->readable_handles;
  // Stores through a mapping that outlived its handle are found now at the latest.
  if (guard->handles == 0 && !guard->unlinked) flushed = take_unseen_content_changes(*session, *guard);
  stop_unneeded_download(*guard);
  // An upload sends the whole body, so a dirty file is completed first. That lets the session go,
  // and a write through another handle may make it dirty meanwhile: the look is made again under
  // the hold that uploads, never carried over from an earlier one.
  while (flushed && guard->dirty && !guard->unlinked && !(guard->backing && guard->backing->complete)) {
    guard.unlock();
    auto ensured = co_await complete_backing_file_for_upload(state, session);
    guard = co_await session->write();
    // Unless a removal of the file overtook the completion: that took the need for the body away.
    if (!ensured && !guard->unlinked) co_return unexpected(ensured.error());
  }
  if (flushed) flushed = co_await flush_session(state, session, *guard);
  if (!flushed) {
    // The handle is gone, and with the session's last holder its changes go too: the slot must
    // show the store's file again, not the local state that no upload made real.
    co_await expire_file_and_renewal(state, guard->path);
  }
  co_return flushed;
}

boost::asio::awaitable<void> release_and_forget(std::shared_ptr<FsState> state, Ino ino, std::uint64_t fh,
                                                std::int32_t flags) {
  (void)co_await release(*state, ino, fh, flags);
}

}  // namespace vorn::fs
