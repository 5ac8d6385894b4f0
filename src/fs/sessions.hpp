// File sessions in the node table: their keys, their creation by open, how they are re-filed
// when their key changes, and what the table may read of them without their lock.
//
// Lock order: a session lock may be held while the table lock is taken, never the reverse. So
// everything here that runs under the table lock reads only a session's `status` atomics.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "fs/file_session.hpp"
#include "fs/node_table.hpp"

namespace vorn::fs {

struct FsState;

// The key of the session that an open of `path` with the slot `info` shares.
SessionKey session_key(std::string_view path, const NodeInfo& info);

// The key a session is filed under now (caller holds its lock).
SessionKey key_of(const FileSession& session);

// A new session of the slot's version, filed under `key` in the session map (replacing a dead
// entry there; entries of sessions that are gone are swept out as the map fills). The caller
// holds the table's write lock.
std::shared_ptr<SessionLock> new_file_session(NodeTable& table, std::string path, const NodeInfo& info,
                                              const SessionKey& key);

// The live session filed under `key`, or null.
std::shared_ptr<SessionLock> find_session(const NodeTable& table, const SessionKey& key);

// A live session of the file that `key` names (same path and node) at another version, whose
// upload is on its way; null when there is none.
std::shared_ptr<SessionLock> uploading_session_of(const NodeTable& table, const SessionKey& key);

// Moves `session` from `old_key` to `new_key`: the old entry goes only if it points to this
// session (another live session may have been filed there since), and the new entry replaces
// whatever was there. The caller holds the table's write lock.
void refile_session(NodeTable& table, const std::shared_ptr<SessionLock>& session, const SessionKey& old_key,
                    const SessionKey& new_key);

// Publishes the session's dirty flag and local length to readers that hold only the table lock.
// Call under the session's write lock after any change of `dirty` or of the local length.
void publish_status(SessionLock& lock, const FileSession& session, std::uint64_t local_size);

// Attributes of a file slot as this process sees them: while a live session of the slot's
// version is dirty, its local length replaces the slot's size, so a stat between two appends
// never shrinks the file the kernel appends to. So does that of a dirty session of another
// version of the same node when none of the slot's version is: a version that another client
// wrote while the file was being written here moves no end, since the close uploads the local
// file over it. Reads only the sessions' atomics.
void apply_local_size(const NodeTable& table, Ino ino, const NodeEntry& slot, NodeAttr& attr);

// The live sessions of the paths at and below each of `roots`, in address order, each once.
// Collected under the table's read lock; no session lock is taken.
boost::asio::awaitable<std::vector<std::shared_ptr<SessionLock>>> live_sessions_under(
    FsState& state, std::vector<std::string> roots);

// The live sessions of a path and of every path below it, each held under its write lock, for
// a namespace change that they must follow: no flush can upload to the old name meanwhile.
// Locks are taken in address order, so two such holders never deadlock.
class LockedSessions {
 public:
  // Collects the sessions under the table's read lock, then locks them with no table lock held.
  static boost::asio::awaitable<LockedSessions> lock_under(FsState& state, std::string path);
  // The same for the paths at and below each of `roots`, all locked together in address order.
  static boost::asio::awaitable<LockedSessions> lock_under(FsState& state, std::vector<std::string> roots);

  LockedSessions() = default;
  LockedSessions(LockedSessions&&) = default;
  LockedSessions& operator=(LockedSessions&&) = default;

  // After a successful rename of `from` to `to`, under the table's write lock: each session
  // takes its new path and is re-filed under its new key.
  void follow_rename(NodeTable& table, std::string_view from, std::string_view to);
  // After a successful unlink of `path`, or a rename onto it: the sessions at and below it
  // upload nothing at flush or release any more.
  void mark_unlinked(std::string_view path);

 private:
  struct Held {
    std::shared_ptr<SessionLock> session;
    SessionLock::WriteGuard guard;  // declared after `session`, so it is released first
  };
  std::vector<Held> held_;
};

}  // namespace vorn::fs
