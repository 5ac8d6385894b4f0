// Changes that reach a session's backing file without passing through the core. A write-mode
// handle that shares the kernel's passthrough registration of the backing file sends its reads
// and writes to us, but the kernel maps the backing file itself for its shared mappings, so
// stores through such a mapping change the bytes unseen. The core cannot see those stores; it
// can see that the file changed.
//
// Two looks at the file. The cheap one, at every flush while such a handle lives: the backing
// file's stamp (size and times) against the stamp from a moment when every earlier change was
// uploaded or marked dirty. A stamp misses stores that take no write fault (a page still dirty
// from an earlier store, a tmpfs page that a load mapped writable) and stores made after the
// handle's release, through a mapping that outlives it. So a sync of such a handle (its close
// included) and the release of the session's last handle also compare the file's content with
// a digest of what the store was last given.
//
// The functions that change the session run under its write lock.
#pragma once

#include <optional>

#include "base/expected.hpp"
#include "fs/content_digest.hpp"
#include "fs/file_session.hpp"

struct statx;

namespace vorn::fs {

BackingStamp stamp_of(const struct statx& meta);

// A new handle of the session whose changes may be unseen, counted also when this fails (its
// release takes it away). The first one reads the backing file whole for its digest. EIO without
// a backing file; the errno of a failed metadata read or read.
Expected<void, Errno> add_unseen_writer(FileSession& session);

// That handle is gone; its mappings may not be. The next flush still looks for its changes.
void remove_unseen_writer(FileSession& session);

// Whether a flush has to look at the backing file before it can call the session clean.
inline bool may_hold_unseen_changes(const FileSession& session) { return session.unseen_since.has_value(); }

// At the start of a flush: marks the session dirty when the backing file's stamp changed since
// `unseen_since`; when it did not and no such handle is left, the stamp is no longer watched.
Expected<void, Errno> take_unseen_changes(SessionLock& lock, FileSession& session);

// At a sync of such a handle, and at the release of the session's last handle when such a
// handle ever shared it: marks the session dirty when the backing file's bytes differ from
// `unseen_content`. The errno of a failed read.
Expected<void, Errno> take_unseen_content_changes(SessionLock& lock, FileSession& session);

// What an upload of a session must note for `note_uploaded`, read before the upload reads the
// file: its digest, when such a handle ever shared the session. The errno of a failed read.
Expected<std::optional<ContentDigest>, Errno> content_before_upload(const FileSession& session);

// After a successful upload of the bytes that `uploaded` and `content` describe (read before
// the upload read them): the stamp mark moves there while such handles live, and goes when none
// does; the digest moves there.
void note_uploaded(FileSession& session, const BackingStamp& uploaded, std::optional<ContentDigest> content);

}  // namespace vorn::fs
