// The state of one open remote file version, shared by all handles that open the same path,
// node and version while it lives, and the record of its backing file. Sessions are created by
// open; their backing files are filled by downloads and read by uploads.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "async/async_rw_lock.hpp"
#include "fs/content_digest.hpp"
#include "fs/download_completion.hpp"
#include "fs/node_attr.hpp"
#include "interval/interval_set.hpp"
#include "interval/temp_file.hpp"

namespace vorn::fs {

// What the backing file's metadata says of its bytes: any change to them moves one of these.
struct BackingStamp {
  std::uint64_t size = 0;
  std::int64_t mtime_sec = 0;
  std::uint32_t mtime_nsec = 0;
  std::int64_t ctime_sec = 0;
  std::uint32_t ctime_nsec = 0;
  friend bool operator==(const BackingStamp&, const BackingStamp&) = default;
};

// What a session keeps for its backing file (an unlinked temporary file holding the open
// file's bytes). Every user reads and writes the descriptor by position only, so nobody moves
// a file offset that another relies on.
struct BackingFile {
  // The file holds the whole remote body with the local writes on top. Never cleared again.
  bool complete = false;
  OwnedFd fd;
  // The download now filling the file. Its identity (not its contents) says which download
  // may still write into the file and finish it.
  std::shared_ptr<DownloadCompletion> active_download;
  // What `active_download` has put into the file so far (bytes that local writes hold count
  // too): reads of these ranges are answered before the whole body is in.
  interval::IntervalSet fetched;
  // The longest remote body that the answers of `active_download` have reported by the time of
  // its last stored chunk; 0 while none has. Until then nothing says where the remote body ends.
  std::uint64_t reported_body = 0;

  // The active download is over, or no longer the file's: its ranges stop counting with it.
  void retire_download() {
    active_download.reset();
    fetched.clear();
    reported_body = 0;
  }
};

struct FileSession {
  // Where the session uploads: the node's path when the session was made, moved by renames
  // of the file or of a directory above it.
  std::string path;
  // Ranges written locally since the session was made or last uploaded; downloads never
  // write over them and never add to them.
  interval::IntervalSet written;
  // Version of the remote object whose content the session holds; a flush replaces it.
  std::optional<std::string> version;
  // From the file's slot at creation; `attr.size` is what a download expects to receive.
  NodeAttr attr;
  std::uint64_t node_id = 0;
  // Absent until first needed; then present until the session goes, which closes the file.
  std::optional<BackingFile> backing;
  // Local changes not yet uploaded.
  bool dirty = false;
  // The file was removed remotely while open: its bytes go with the last close, unuploaded.
  bool unlinked = false;
  // Open handles on the session: each open counts one, and its release takes it away.
  std::uint32_t handles = 0;
  // Those of them opened for reading (not write-only).
  std::uint32_t readable_handles = 0;
  // Open handles that can change the backing file without the core seeing it (unseen_writes.hpp).
  std::uint32_t unseen_writers = 0;
  // Set while changes may have been made that way since the last upload: the backing file's
  // stamp from a moment when every earlier change was uploaded or marked `dirty`.
  std::optional<BackingStamp> unseen_since;
  // From the first such handle's open until the session ends (its mappings may outlive it): the
  // digest of the backing file's bytes from a moment when every earlier change was uploaded or
  // marked `dirty`.
  std::optional<ContentDigest> unseen_content;
};

// What the node table reads of a session without its lock (it must never wait for a session
// lock). Written only under the session's write lock, alongside the fields it mirrors.
struct SessionStatus {
  std::atomic<bool> dirty{false};
  // The length the file has locally: what the next upload sends while `dirty`.
  std::atomic<std::uint64_t> local_size{0};
  // An upload is on its way: the store may hold its new version before the session is filed
  // under it.
  std::atomic<bool> uploading{false};
  // Written under the table's write lock as handles are opened: the inode the first handle was
  // opened through, and whether one was opened through another inode since. After our rename
  // the file's new name has a new number, and the kernel then keeps one length per inode, each
  // blind to writes made through the other.
  std::atomic<Ino> first_ino{0};
  std::atomic<bool> several_inodes{false};
};

// The session lock. Lock order: a task holding a session lock may take the table lock, never
// the reverse. Downloads take it once per received chunk; an upload holds it throughout.
class SessionLock : public async::AsyncRwLock<FileSession> {
 public:
  using async::AsyncRwLock<FileSession>::AsyncRwLock;
  SessionStatus status;
};

}  // namespace vorn::fs
