// Changes that reach a session's backing file without passing through the core. A write-mode
// handle that shares the kernel's passthrough registration of the backing file sends its reads
// and writes to us, but the kernel maps the backing file itself for its shared mappings, so
// stores through such a mapping change the bytes unseen. The core cannot see those stores; it
// can see that the file changed. While such a handle lives, the session keeps the backing file's
// stamp from a moment when every earlier change was uploaded or marked dirty, and a flush that
// finds the file changed since then counts the session as dirty.
//
// The functions that change the session run under its write lock.
#pragma once

#include "base/expected.hpp"
#include "fs/file_session.hpp"

struct statx;

namespace vorn::fs {

BackingStamp stamp_of(const struct statx& meta);

// A new handle of the session whose changes may be unseen, counted also when this fails (its
// release takes it away). EIO without a backing file; the errno of a failed metadata read.
Expected<void, Errno> add_unseen_writer(FileSession& session);

// That handle is gone (its mappings are too). The next flush still looks for its changes.
void remove_unseen_writer(FileSession& session);

// Whether a flush has to look at the backing file before it can call the session clean.
inline bool may_hold_unseen_changes(const FileSession& session) { return session.unseen_since.has_value(); }

// At the start of a flush: marks the session dirty when the backing file changed since
// `unseen_since`; when it did not and no such handle is left, nothing is left to look for.
Expected<void, Errno> take_unseen_changes(SessionLock& lock, FileSession& session);

// After a successful upload of the bytes that `uploaded` describes (read before the upload read
// them): the mark moves there while such handles live, and goes when none does.
void note_uploaded(FileSession& session, const BackingStamp& uploaded);

}  // namespace vorn::fs
