#include "fs/unseen_writes.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "fs/node_attr.hpp"
#include "fs/sessions.hpp"

namespace vorn::fs {

namespace {

Expected<BackingStamp, Errno> read_stamp(const FileSession& session) {
  if (!session.backing) return unexpected(EIO);
  auto meta = read_file_meta(session.backing->fd.get());
  if (!meta) return unexpected(meta.error());
  return stamp_of(*meta);
}

}  // namespace

BackingStamp stamp_of(const struct statx& meta) {
  return BackingStamp{meta.stx_size, meta.stx_mtime.tv_sec, meta.stx_mtime.tv_nsec, meta.stx_ctime.tv_sec,
                      meta.stx_ctime.tv_nsec};
}

Expected<void, Errno> add_unseen_writer(FileSession& session) {
  // Counted even when this fails: the release that undoes the open takes it away again.
  ++session.unseen_writers;
  if (session.unseen_since) return {};
  auto stamp = read_stamp(session);
  if (!stamp) return unexpected(stamp.error());
  session.unseen_since = *stamp;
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
  if (*now != *session.unseen_since) {
    session.dirty = true;
    publish_status(lock, session, now->size);
  } else if (session.unseen_writers == 0) {
    session.unseen_since.reset();
  }
  return {};
}

void note_uploaded(FileSession& session, const BackingStamp& uploaded) {
  if (session.unseen_writers > 0) {
    session.unseen_since = uploaded;
  } else {
    session.unseen_since.reset();
  }
}

}  // namespace vorn::fs
