// The node table: the in-process cache of the remote namespace and the tables of open handles
// and live file sessions, all guarded by the one table lock in `FsState`.
//
// Every function here expects its caller to hold that lock (for writing where it changes the
// table) and never waits, so the lock is held only for in-memory work.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "base/expected.hpp"
#include "fs/child_map.hpp"
#include "fs/inode_slots.hpp"
#include "fs/local_renewals.hpp"
#include "fs/node_attr.hpp"
#include "fs/moved_directories.hpp"
#include "fs/path_map.hpp"

namespace vorn::rest {
struct GetSubtreeResponse;
}
namespace vorn::async {
template <class T>
class AsyncRwLock;
}

namespace vorn::fs {

// One entry of the last reply read through a directory handle.
struct DirReplyMark {
  std::int64_t offset = 0;
  std::string name;
};

// What a directory handle remembers between listings.
struct DirHandle {
  // The last child (never "." or "..") that a reply through this handle delivered: where the
  // next listing resumes.
  std::optional<std::string> last_name;
  // The entries of the last reply, so that a request whose offset lies inside that reply (the
  // reader took only part of it) resumes right after the entry the reader took last.
  std::vector<DirReplyMark> last_reply;
  // How many entries the listing behind that reply held from its first entry on, valid while
  // the slots of `last_reply_dir` are unchanged (`InodeSlots::version`).
  std::uint64_t last_reply_total = 0;
  Ino last_reply_dir = 0;
  std::uint64_t last_reply_slots_version = 0;
  // Every child entry delivered since a listing last numbered the children by position, in
  // offset order. A listing that resumes by name numbers on from the last of them, so no offset
  // stands for two names and an offset the reader kept (telldir, then seekdir) leads back to its
  // entry, however many replies ago it was delivered.
  std::vector<DirReplyMark> delivered;
};

// A directory handle as the table holds it: its cursor behind a lock of its own, so that a
// listing that holds the table lock only for reading moves the cursor in that same hold. Taken
// only under the table lock and never held across a wait.
struct GuardedDirHandle {
  std::mutex mutex;
  DirHandle cursor;
  // The directory's path when it was opened, carried along by our renames of it or of a
  // directory above it (`moved`): its inode keeps the old path, and an open directory goes on
  // listing its children wherever it went.
  std::string path;
  bool moved = false;
  // The inode the kernel opened it through.
  Ino ino = 0;
  // The remote node the handle lists: when another client moves the directory, a listing that
  // shows that node elsewhere tells where the directory went.
  std::uint64_t node_id = 0;
};

// Identity of a file session: two opens share a session exactly when their keys are equal.
struct SessionKey {
  std::string path;
  std::uint64_t node_id = 0;
  std::optional<std::string> version;
  friend bool operator==(const SessionKey&, const SessionKey&) = default;
};
// Leaves the version out: the sessions of one file, whatever their versions, share a bucket of
// the session map, where `apply_local_size` looks for them.
struct SessionKeyHash {
  std::size_t operator()(const SessionKey& key) const noexcept;
};

// Completed by the file-session code; the table only holds pointers to them.
struct FileSession;
struct OpenHandle;
class SessionLock;

// Lock order: a session lock may be held while the table lock is taken, never the reverse.
struct NodeTable {
  InodeSlots slots;
  PathMap paths;
  MovedDirectories moved_dirs;
  std::unordered_map<std::uint64_t, std::shared_ptr<OpenHandle>> file_handles;
  std::unordered_map<std::uint64_t, std::unique_ptr<GuardedDirHandle>> dir_handles;
  std::unordered_map<SessionKey, std::weak_ptr<SessionLock>, SessionKeyHash> sessions;
  // Paths whose file creation is in flight.
  std::unordered_set<std::string> creating_paths;
  // Retirements of directories that may have left slots below them since the last pass of
  // drop_slots_of_retired.
  std::size_t retirements_unswept = 0;

  // The table as start-up makes it: only "/" bound to inode 1, no slots.
  NodeTable();
  NodeTable(NodeTable&&) = default;
  NodeTable& operator=(NodeTable&&) = default;
  ~NodeTable();
};

// Inode numbers handed to paths met for the first time. The root is 1; the first new number is
// 2; numbers are never reused.
class InodeCounter {
 public:
  Ino next() { return next_.fetch_add(1, std::memory_order_relaxed); }

 private:
  std::atomic<Ino> next_{2};
};

// File and directory handle numbers, one sequence starting at 1.
class FileHandleCounter {
 public:
  std::uint64_t next() { return next_.fetch_add(1, std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> next_{1};
};

// Path helpers. Paths are absolute; the root is "/".
std::string child_path(std::string_view parent, std::string_view name);
// The parent path and the last name; nothing for "/" or a path without a name.
std::optional<std::pair<std::string_view, std::string_view>> split_path(std::string_view path);
// True when `path` is `root` or lies below it.
bool path_is_under(std::string_view path, std::string_view root);

// Applies the listing of `path` to the table: binds the path (and each listed child) to an
// inode, drops the old subtree and writes fresh slots. EIO when a node's attributes cannot be
// built (what was written before stays). Children whose names no local directory can hold
// (`is_showable_name`) are left out, with one warn event per listing that counts them.
//
// With `fetched`, the ticket taken before the listing was requested: a file slot renewed
// locally since then keeps the renewed attributes (and its name in the listed directory) while
// the listing shows it absent or as the renewal outranks (`RenewedFile::outranks`), since the
// listing may predate the upload behind the renewal. Where the listing shows anything else
// (another node, a directory, another client's version), the listing wins and the ticket learns
// that the renewal is overruled.
Expected<void, Errno> update_entry(NodeTable& table, InodeCounter& counter, std::string_view path,
                                   const rest::GetSubtreeResponse& response,
                                   LocalRenewals::Ticket* fetched = nullptr);

// Drops the slots of `ino` and of every descendant reachable through listed directories; with
// `invalidate_parent`, the parent's listing goes stale too. EIO when `ino` has no path.
Expected<void, Errno> invalidate_subtree(NodeTable& table, Ino ino, bool invalidate_parent);
// Drops the slots whose numbers went with a directory above them that was retired: a slot
// below a directory the cache no longer listed is not reached by invalidate_subtree. A full
// pass over the slots, for the rare retirement of such a directory.
void drop_slots_of_retired(NodeTable& table);
// Whether the cached subtree at `ino` has a directory whose children the cache does not list,
// or a node without a slot (so slots below them are out of invalidate_subtree's reach).
bool has_unlisted_directory(const NodeTable& table, Ino ino);

// Carries a session's attributes into the file slot of `path` when that slot still shows
// `node_id`. EISDIR for a directory slot.
Expected<void, Errno> update_entry_attrs(NodeTable& table, std::string_view path, std::uint64_t node_id,
                                         const NodeAttr& attr, std::optional<std::string> version);

// Drops the cached slot of `path` and makes its parent's listing stale, so that the next access
// lists the path afresh from the store. Nothing when the path has no inode.
void expire_file_slot(NodeTable& table, std::string_view path);

// Whether the cache shows nothing at `path`: its slot is `Missing`, or it has none and its
// parent's listing leaves the name out.
bool shows_nothing_at(const NodeTable& table, std::string_view path);

// Expires the listing of a listed directory: its slot goes stale, so the next use that needs its
// children lists it again. A stale directory, a `Missing` slot or no slot stay as they are;
// ENOTDIR for a file slot.
Expected<void, Errno> expire_listing(NodeTable& table, Ino ino);

}  // namespace vorn::fs
