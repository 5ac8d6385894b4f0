// The filesystem core as its front ends see it: every operation that the FUSE and NFS adapters
// may call, with the values they pass in and get back. A front end includes no other header of
// src/fs/: the mount's state is opaque to it, held by pointer and handed to each call.
//
// Every operation is a task for the runtime and answers a value or a positive errno. None may be
// awaited while its caller holds a lock of the core; each takes and releases the locks it needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/expected.hpp"
#include "base/function_ref.hpp"
#include "base/owned_fd.hpp"
#include "fs/node_attr.hpp"
#include "tracing/span.hpp"

namespace vorn::fs {

// The shared state of a mount.
struct FsState;
// The session of an open file version. Front ends never look inside one: they hold it only to
// tell sessions apart and to keep one alive.
class SessionLock;
// An open file handle's record.
struct OpenHandle;

// ---- The mount's flags ----

bool is_read_only(const FsState& state);

// Whether a read-only open takes the passthrough road (see `open`). Set by the FUSE front end
// once the kernel has answered INIT, before any open; false until then.
void set_passthrough(FsState& state, bool granted);
bool passthrough_enabled(const FsState& state);

// ---- Names ----

// The longest name of a node, in bytes: what statfs advertises, the longest name a listing
// shows, and the longest that a lookup, a new node or a rename destination may have (longer
// ones answer ENAMETOOLONG before any traffic).
inline constexpr std::size_t kMaxNameBytes = 1'024;

// ---- Waits on the metadata service ----

// Told each time an operation is about to wait for a listing from the metadata service, and
// never when the cache answers: a front end can make its request interruptible there and leave
// cached answers without any cost.
using OnRemoteWait = FunctionRef<void()>;
inline void ignore_remote_wait() {}

// ---- Entries and attributes ----

// The attributes of `name` in directory `parent`, listing the parent first when its children
// are not cached. ENAMETOOLONG for a name longer than kMaxNameBytes (before anything else),
// ENOTDIR when the parent is a file, ENOENT when it has no such child or the child is absent
// remotely, ESTALE when the parent's own path is absent remotely (a directory moved since the
// caller took its inode: the caller's way to it is out of date) unless the parent is gone from
// its own parent's listing here (removed: ENOENT), EIO without a usable
// parent slot, the listing's errno otherwise. Span "fs:lookup_node" {parent, name}.
boost::asio::awaitable<Expected<NodeAttr, Errno>> lookup_node(FsState& state, Ino parent, std::string name,
                                                              OnRemoteWait on_wait = ignore_remote_wait);

// The attributes of `ino`, listing its path first when its slot is not cached. ENOENT for a
// path absent remotely, EIO for an inode without a path, the listing's errno otherwise.
// Span "fs:get_node" {ino}.
boost::asio::awaitable<Expected<NodeAttr, Errno>> get_node(FsState& state, Ino ino,
                                                           OnRemoteWait on_wait = ignore_remote_wait);
// The attributes of a file still open through inode `ino`, as get_node_for_handle gives them:
// the kernel asks by the inode alone (fstat) for a file that our own unlink or rename, or another
// client's removal, took from its path. ENOENT when no handle is open through that inode.
boost::asio::awaitable<Expected<NodeAttr, Errno>> get_open_node(FsState& state, Ino ino);
// The attributes of a directory open through inode `ino` that our own rename (of it or of a
// directory above it) moved: those of the directory where it stands now, under `ino`. The kernel
// asks by the inode alone (fstat, as fdopendir does) and a program cannot look it up again.
// ENOENT when no handle opened through `ino` has moved.
boost::asio::awaitable<Expected<NodeAttr, Errno>> get_open_dir_node(FsState& state, Ino ino,
                                                                    OnRemoteWait on_wait = ignore_remote_wait);

// The same answer given at once, without waiting: when the node table's lock is free and the
// slot of `ino` is cached, get_node's result (and span); otherwise nothing, and the caller runs
// `get_node` instead.
std::optional<Expected<NodeAttr, Errno>> try_get_node(FsState& state, Ino ino);

// The attributes that the session of open handle `fh` holds, with `ino` as the inode and, once
// the session has a backing file, the local length as the size (local writes included). EBADF
// with the warn event "no open handle for file handle" for a handle that is not open; the errno
// of a failed metadata read of the backing file. Span "fs:get_node_for_handle" {ino, fh}.
boost::asio::awaitable<Expected<NodeAttr, Errno>> get_node_for_handle(FsState& state, Ino ino, std::uint64_t fh);

// Sets the length of file `ino` to `size` and returns the attributes that the metadata service
// reports after the upload. With a handle it works on that handle's session (counted in flight
// on it); without one it opens the file read-write, truncates through the new handle and
// releases it, whatever the inner run gave. EPERM on a read-only mount (before anything else),
// EISDIR for a directory, ENOENT for a path gone remotely, EBADF for a handle that is not open,
// EIO for a size of 2^63 or more. Span "fs:truncate" {ino, size, fh}.
boost::asio::awaitable<Expected<NodeAttr, Errno>> truncate(FsState& state, Ino ino, std::uint64_t size,
                                                           std::optional<std::uint64_t> fh);

// ---- Namespace changes ----
// Each goes to the remote store first; the cache changes only after the service has answered
// with success. On a read-only mount each answers EPERM before any traffic.

// Keeps a file just made in its place: no rename of ours moves a directory above it until the
// hold goes, so that its creator opens it where it was made. Empty when nothing is held.
class PlaceHold {
 public:
  PlaceHold() = default;
  explicit PlaceHold(std::shared_ptr<void> held) : held_(std::move(held)) {}

 private:
  std::shared_ptr<void> held_;
};

// The file-type bits of `mode` choose a directory (the Mkdir mutation, then a listing of the
// parent) or an empty regular file stored at once; any other type is ENOSYS. ENAMETOOLONG for
// a name longer than kMaxNameBytes. The permission bits are ignored. The new node's
// attributes. A rename of ours that moves a directory above the new node waits for its making.
// With `hold`, a regular file made is kept in its place until the caller drops `*hold`.
// Span "fs:mknod" {parent, name, filetype}.
boost::asio::awaitable<Expected<NodeAttr, Errno>> mknod(FsState& state, Ino parent, std::string name,
                                                        std::uint32_t mode, PlaceHold* hold = nullptr);

// Removes a directory; the service decides whether it is empty (ENOTEMPTY). Span "fs:rmdir".
boost::asio::awaitable<Expected<void, Errno>> rmdir(FsState& state, Ino parent, std::string name);

// Removes a file; open handles on it keep their data locally but upload nothing any more.
// Span "fs:unlink".
boost::asio::awaitable<Expected<void, Errno>> unlink(FsState& state, Ino parent, std::string name);

// Moves `name` in `parent` to `newname` in `newparent`, replacing what is there as the service
// allows. ENAMETOOLONG for a `newname` longer than kMaxNameBytes. Open files at the source (and
// below it) move along and upload to the new name; open files of a replaced destination upload
// nothing, and an upload of theirs already in flight ends before the rename is sent.
// Span "fs:rename".
boost::asio::awaitable<Expected<void, Errno>> rename(FsState& state, Ino parent, std::string name, Ino newparent,
                                                     std::string newname);

// ---- Directory handles (the FUSE listing) ----

// One entry of a directory listing, as a replier is handed it; `name` lives only for the call.
struct DirListEntry {
  std::string_view name;
  Ino ino = 0;
  std::int64_t offset = 0;  // what the kernel passes back to continue after this entry
  FileKind kind = FileKind::RegularFile;
};

// Adds one entry to the reply that the front end is filling: false when it does not fit, and
// then it is not added and no later entry is offered.
using DirReplier = FunctionRef<bool(const DirListEntry&)>;

// What one `readdir` put into a reply.
struct FilledDirReply {
  // The entries that the replier took.
  std::size_t sent = 0;
  // Every entry from the start to the end of the directory, taken or not.
  std::uint64_t entry_count = 0;
};

// A new directory handle on `ino`: get_node's errno, or ENOTDIR for a file. Span "fs:opendir".
boost::asio::awaitable<Expected<std::uint64_t, Errno>> opendir(FsState& state, Ino ino,
                                                               OnRemoteWait on_wait = ignore_remote_wait);

// Offers `add` the entries after `offset` through handle `fh` until it takes no more, listing
// the directory first when its children are not cached: "." (offset 1) and ".." (offset 2) for
// offsets 0 and 1, then the children in name order from offset 3, children absent remotely left
// out but counted. In the same hold of the table lock the handle's cursor moves past the entries
// taken (when any were), so the next request resumes exactly there; a handle the table does not
// hold lists as a fresh one and keeps nothing. On an error the entries offered so far must not
// be sent. ENOENT for a directory absent remotely, ENOTDIR for a file, EIO when a child has no
// slot or the parent cannot be resolved. Span "fs:readdir".
boost::asio::awaitable<Expected<FilledDirReply, Errno>> readdir(FsState& state, Ino ino, std::uint64_t fh,
                                                                std::int64_t offset, DirReplier add,
                                                                OnRemoteWait on_wait = ignore_remote_wait);

// Removes the handle; a number the table does not hold is no error. Span "fs:releasedir".
boost::asio::awaitable<void> releasedir(FsState& state, std::uint64_t fh);

// ---- Child listings (the NFS listing) ----

struct ChildEntry {
  Ino ino = 0;
  std::string name;
  NodeAttr attr;
};
struct ChildListing {
  std::vector<ChildEntry> entries;
  bool end = false;  // the listing reached the directory's last child
};

// Children of directory `dir` after the child whose inode is `start_after` (0: from the first),
// at most `max_entries`, `Missing` children passed over; after a child that has left the
// directory since, the children after its name; a `start_after` that never was a child of the
// directory gives no entries and the end. Lists the directory first when its children are not
// cached. ENOENT for a directory absent remotely, ENOTDIR for a file, EIO when a child has no slot
// or is neither a directory nor a regular file, the listing's errno otherwise.
// Span "fs:ensure_entry" {ino}.
boost::asio::awaitable<Expected<ChildListing, Errno>> list_children(FsState& state, Ino dir, Ino start_after,
                                                                    std::size_t max_entries);

// ---- Open files ----

// Linux open flags that decide what an open may do.
inline constexpr std::int32_t kOpenWriteOnly = 0x1;
inline constexpr std::int32_t kOpenReadWrite = 0x2;
inline constexpr std::int32_t kOpenTruncate = 0x200;
inline constexpr std::int32_t kOpenAccessMode = 0x3;
constexpr bool opens_for_reading(std::int32_t flags) { return (flags & kOpenAccessMode) != kOpenWriteOnly; }
// Refused on a read-only mount: O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND.
inline constexpr std::int32_t kOpenWritingMask = 0x643;
// Any of these keeps an open off the passthrough road: O_WRONLY | O_RDWR | O_TRUNC.
inline constexpr std::int32_t kOpenNotPassthroughMask = 0x203;

// What a front end requires of an open beside opens the core cannot see (the kernel's
// passthrough registrations).
struct OpenConditions {
  // When set, the open must share this live session: an open whose path, node and version lead
  // to any other session, or to none (also when this is null), is refused with EBUSY before
  // anything is made or changed.
  std::optional<std::shared_ptr<SessionLock>> only_session;
  // The new handle can change the backing file without the core seeing it (through the kernel's
  // shared mappings of it). Only for a session with a backing file, as `only_session` has. Heeded
  // only for a read-write open: a mapping needs a descriptor open for reading.
  bool unseen_writes = false;
  // When set, asked once the open has waited for what it needed and before it changes anything
  // (a truncation): false when nobody wants the open any more (its caller was killed), and the
  // open is then undone and fails with EINTR.
  std::function<bool()> wanted = {};
};

// A successful open: the new handle, already in the table, and the session it shares. On the
// passthrough road `passthrough_fd` holds a close-on-exec duplicate of the session's complete
// backing file, which the caller owns (and closes by dropping it).
struct OpenedFile {
  std::uint64_t fh = 0;
  OwnedFd passthrough_fd;
  std::shared_ptr<SessionLock> session;
  bool passthrough() const { return static_cast<bool>(passthrough_fd); }
};

// Opens inode `ino` with the kernel's flags: shares the live session of the same path, node and
// version or makes one, registers a new handle, truncates on O_TRUNC, and on the passthrough
// road (`passthrough_enabled`, flags & 0x203 zero) downloads the whole body before returning.
// EPERM on a read-only mount for flags & 0x643 (before any lookup); ENOENT for a path absent
// remotely; EISDIR for a directory; EBUSY for an open that `conditions` refuse. A failure after
// the handle was made releases it again. Span "fs:open" {ino, flags}.
boost::asio::awaitable<Expected<OpenedFile, Errno>> open(FsState& state, Ino ino, std::int32_t flags,
                                                         OpenConditions conditions = {});

// One operation counted in flight on an open handle; ends it (exactly once) when it goes. A
// release of the handle waits until every such count has ended.
class InFlightGuard {
 public:
  InFlightGuard() = default;
  explicit InFlightGuard(std::shared_ptr<OpenHandle> handle) : handle_(std::move(handle)) {}
  InFlightGuard(InFlightGuard&& other) noexcept = default;
  InFlightGuard& operator=(InFlightGuard&& other) noexcept;
  InFlightGuard(const InFlightGuard&) = delete;
  InFlightGuard& operator=(const InFlightGuard&) = delete;
  ~InFlightGuard() { reset(); }

  void reset();

 private:
  std::shared_ptr<OpenHandle> handle_;
};

// An open handle with one operation counted in flight on it.
struct CountedHandle {
  std::shared_ptr<SessionLock> session;
  std::uint64_t fh = 0;
  InFlightGuard guard;
};

// Looks `fh` up and counts one operation in flight on it until the returned guard goes. EBADF
// for a number that is not open (with the warn event "no open handle for file handle" {fh}) or
// for a handle that release is closing.
boost::asio::awaitable<Expected<CountedHandle, Errno>> lookup_open_handle(FsState& state, std::uint64_t fh);

// The operations counted in flight on an open handle (see `lookup_open_handle`): how many began
// since its open, and how many of them are still running.
struct HandleUses {
  std::uint64_t begun = 0;
  std::uint64_t running = 0;
};

// The uses of open handle `fh`; nothing when `fh` is not open. For a front end without closes
// (NFS), to tell whether a handle is still in use.
boost::asio::awaitable<std::optional<HandleUses>> handle_uses(FsState& state, std::uint64_t fh);

// The numbers of the file handles open now. For a front end whose kernel session has ended: the
// releases that the kernel dropped with it never come, so the front end releases these itself.
boost::asio::awaitable<std::vector<std::uint64_t>> open_file_handles(FsState& state);

// For a front end that reads files without opening them (NFS): an open handle on the session
// that an open of file `ino` would share now (listing the file's path first when its slot is not
// cached), counted in flight; nothing when no open handle holds that session. A session busy
// with a download or an upload is shared all the same: the read waits for it as it would through
// a handle of its own. ENOENT for a path absent remotely, EISDIR for a directory, EIO
// for an inode without a path or slot, the listing's errno otherwise. Span "fs:ensure_entry"
// {ino} around the look at the slot.
boost::asio::awaitable<Expected<std::optional<CountedHandle>, Errno>> shareable_open_handle(FsState& state, Ino ino);

// The same look given at once, without waiting: a counted handle when the node table's lock is
// free, the slot of `ino` is cached and an open handle holds the session it names; otherwise
// nothing (errors included), and the caller runs `shareable_open_handle`.
std::optional<CountedHandle> try_shareable_open_handle(FsState& state, Ino ino);

// The bytes of one positional read of `size` bytes at `offset` (fewer at the end of the file,
// none past it) through `handle`, which the front end counted in flight with
// `lookup_open_handle` (or `shareable_open_handle`) and keeps counted until it has answered; a
// release of the handle meanwhile waits for it. A range that is not local yet is waited for
// alone: the file's download (started here when none runs) brings the rest of the body after
// the answer. EIO when offset + size overflows. `ino` serves only the span "fs:read"
// {ino, fh, offset, size}.
boost::asio::awaitable<Expected<std::vector<char>, Errno>> read(FsState& state, Ino ino,
                                                                const CountedHandle& handle, std::uint64_t offset,
                                                                std::uint32_t size);

// The same read answered at once, without waiting: when the session's read lock is free and the
// backing file holds the range, its result (span and events as `read`'s); otherwise nothing, and
// the caller runs `read` (in a task) instead. It never waits, so a front end's worker thread
// may answer a read of local bytes itself, without a hop to the runtime and back.
std::optional<Expected<std::vector<char>, Errno>> try_read(FsState& state, Ino ino, const CountedHandle& handle,
                                                           std::uint64_t offset, std::uint32_t size);

// Sends a read's bytes straight from the backing file, as its answer: `count` bytes of `fd` at
// `offset`, which is exactly what a positional read of the range there returns (0 past the
// end). Called while the session's read lock keeps those bytes as they are; true when they went
// out, false when the front end sent nothing.
using SendFromBacking = FunctionRef<bool(int fd, std::uint64_t offset, std::uint32_t count)>;
// The read was answered by `send`.
struct ReadSent {};
using ReadAtOnce = std::variant<ReadSent, Expected<std::vector<char>, Errno>>;

// `try_read` that offers the bytes to `send` first, under the same hold of the session's read
// lock: when `send` declines, the bytes are read as `try_read` reads them (span and events as
// `try_read`'s either way). So a front end can answer from the file's pages without copying
// them into a buffer of its own, and no write or truncation comes between the look at the
// file's length and the reply's last byte.
std::optional<ReadAtOnce> try_read(FsState& state, Ino ino, const CountedHandle& handle, std::uint64_t offset,
                                   std::uint32_t size, SendFromBacking send);

// Hands the bytes of a read (by `read` or `try_read`) back once its reply has gone, so that a
// later read fills the same buffer instead of a fresh one.
void give_back_read_buffer(FsState& state, std::vector<char> bytes);

// One positional write of `data` at `offset`; the count written. Counts itself in flight on the
// handle. EPERM on a read-only mount (before the handle is looked up), EBADF for a handle that
// is not open, EIO when offset + count overflows or the count does not fit 32 bits, the OS
// error of the write otherwise. Span "fs:write" {ino, fh, offset, size}.
// With `at_end` (a descriptor in append mode) the bytes go at the end of the file as its session
// holds it, not at `offset`, once the file has been opened through more than one inode: after
// our own rename the kernel may hold one file under two inodes, and compute the end from the one
// whose length it did not see change. Through one inode the kernel's offset is kept: it is that
// end, or the offset of a write that opts out of appending.
boost::asio::awaitable<Expected<std::uint32_t, Errno>> write(FsState& state, Ino ino, std::uint64_t fh,
                                                             std::int64_t offset, std::span<const char> data,
                                                             bool at_end = false);

// A write that found its session's write lock taken (an upload holds it for its whole length).
// Its handle stays counted in flight, so a release waits for it, until `finish_write` has ended
// or this is dropped.
struct PendingWrite {
  CountedHandle handle;
  tracing::Span span;  // the write's "fs:write", entered again by `finish_write`
  bool at_end = false;
};

// The count written at once, or the write still to be finished.
using WriteAttempt = std::variant<std::uint32_t, PendingWrite>;

// `write` for a caller that must not wait for a session lock: writes at once when the session's
// write lock is free, else writes nothing and hands the counted handle back. The errors of
// `write`, under the same span.
boost::asio::awaitable<Expected<WriteAttempt, Errno>> try_write(FsState& state, Ino ino, std::uint64_t fh,
                                                                std::int64_t offset, std::span<const char> data,
                                                                bool at_end = false);

// Waits for the session's write lock and writes, as `write` does; the in-flight count ends
// before this returns.
boost::asio::awaitable<Expected<std::uint32_t, Errno>> finish_write(PendingWrite pending, std::int64_t offset,
                                                                    std::span<const char> data);

// Whether the file behind `handle` holds changes that the next flush uploads. Reads an atomic;
// takes no lock.
bool has_unsaved_changes(const CountedHandle& handle);

// Completes and uploads the session behind `fh` when it is dirty. EBADF for a handle that is
// not open; EPERM for a dirty session on a read-only mount. Span "fs:fsync" {ino, fh, datasync};
// ino and datasync serve only the span.
boost::asio::awaitable<Expected<void, Errno>> fsync(FsState& state, Ino ino, std::uint64_t fh, bool datasync);

// Ends handle `fh`: removes it from the table and closes it to new operations, waits until the
// operations in flight on it have finished, then completes and uploads a dirty session. When
// that upload fails, the file's cached slot is dropped (its parent's listing goes stale), so the
// next access shows the store's file rather than changes that now exist nowhere. EBADF when the
// handle is not open. Span "fs:release" {ino, fh, flags}; ino and flags serve only it.
boost::asio::awaitable<Expected<void, Errno>> release(FsState& state, Ino ino, std::uint64_t fh, std::int32_t flags);

// `release` for a caller that awaits no answer (the NFS front end's delayed release): owns the
// state for as long as it runs and drops the result.
boost::asio::awaitable<void> release_and_forget(std::shared_ptr<FsState> state, Ino ino, std::uint64_t fh,
                                                std::int32_t flags);

}  // namespace vorn::fs
