/*
 * Watches a session's backing file for changes the core did not make, against two marks: a stamp
 * of its size and times and a digest of its bytes. add_unseen_writer sets any mark that is not yet
 * set, the take_ functions compare the file with a mark and mark the session dirty on a
 * difference, and note_uploaded moves the marks after an upload. A failed read returns its errno
 * and changes no mark.
 */
#include "fs/unseen_writes.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "fs/node_attr.hpp"
#include "fs/sessions.hpp"

namespace vorn::fs {

namespace {

// Without a backing file there is nothing to stamp, so EIO; a failed metadata read passes its
// errno through.
Expected<BackingStamp, Errno> read_stamp(const FileSession& session) {
  if (!session.backing) return unexpected(EIO);
  auto meta = read_file_meta(session.backing->fd.get());
  if (!meta) return unexpected(meta.error());
  return stamp_of(*meta);
}

Expected<ContentDigest, Errno> read_content(const FileSession& session) {
  if (!session.backing) return unexpected(EIO);
  return digest_of_file(session.backing->fd.get());
}

void mark_dirty(SessionLock& lock, FileSession& session, std::uint64_t size) {
  session.dirty = true;
  publish_status(lock, session, size);
}

}  // namespace

// Both the modification and change times count, so a store that keeps the size still changes the
// stamp.
BackingStamp stamp_of(const struct statx& meta) {
  return BackingStamp{meta.stx_size, meta.stx_mtime.tv_sec, meta.stx_mtime.tv_nsec, meta.stx_ctime.tv_sec,
                      meta.stx_ctime.tv_nsec};
}

Expected<void, Errno> add_unseen_writer(FileSession& session) {
  // Counted even when this fails: the release that undoes the open takes it away again.
  ++session.unseen_writers;
  // Only a writer that finds no mark sets it; later writers keep the earlier stamp, so changes
  // made before they joined are still compared.
  if (!session.unseen_since) {
    auto stamp = read_stamp(session);
    if (!stamp) return unexpected(stamp.error());
    session.unseen_since = *stamp;
  }
  // Once per session: later uploads keep it current.
  if (!session.unseen_content) {
    auto content = read_content(session);
    if (!content) return unexpected(content.error());
    session.unseen_content = *content;
  }
  return {};
}

void remove_unseen_writer(FileSession& session) {
  if (session.unseen_writers > 0) --session.unseen_writers;
}

Expected<void, Errno> take_unseen_changes(SessionLock& lock, FileSession& session) {
  // A dirty session is uploaded anyway, and the upload moves the mark.
  if (!session.unseen_since || session.dirty) return {};
  auto now = read_stamp(session);
  if (!now) return unexpected(now.error());
  // A changed stamp leaves unseen_since in place; the upload of the now dirty session moves it
  // through note_uploaded.
  if (*now != *session.unseen_since) {
    mark_dirty(lock, session, now->size);
  } else if (session.unseen_writers == 0) {
    session.unseen_since.reset();
  }
  return {};
}

Expected<void, Errno> take_unseen_content_changes(SessionLock& lock, FileSession& session) {
  if (!session.unseen_content || session.dirty) return {};
  auto now = read_content(session);
  if (!now) return unexpected(now.error());
  // Only the bytes decide here: equal bytes leave the session clean even when its stamp moved.
  if (*now == *session.unseen_content) return {};
  auto stamp = read_stamp(session);
  if (!stamp) return unexpected(stamp.error());
  mark_dirty(lock, session, stamp->size);
  return {};
}

Expected<std::optional<ContentDigest>, Errno> content_before_upload(const FileSession& session) {
  if (!session.unseen_content) return std::optional<ContentDigest>{};
  auto content = read_content(session);
  if (!content) return unexpected(content.error());
  return std::optional<ContentDigest>(*content);
}

void note_uploaded(FileSession& session, const BackingStamp& uploaded, std::optional<ContentDigest> content) {
  if (session.unseen_writers > 0) {
    session.unseen_since = uploaded;
  } else {
    session.unseen_since.reset();
  }
  if (content) session.unseen_content = *content;
}

}  // namespace vorn::fs
