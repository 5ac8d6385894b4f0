#include "fs/sessions.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "fs/fs_state.hpp"

namespace vorn::fs {
namespace {

// Calls `visit(filed key, weak session)` for every entry of the file that `key` names (same path
// and node id), whatever its version: they all share the key's bucket.
template <typename Sessions, typename Visit>
void for_each_version_of(Sessions& sessions, const SessionKey& key, Visit&& visit) {
  const auto bucket = sessions.bucket(key);
  for (auto it = sessions.begin(bucket); it != sessions.end(bucket); ++it) {
    if (it->first.path == key.path && it->first.node_id == key.node_id) visit(it->first, it->second);
  }
}

// Files `session` under `key`. Entries of sessions that are gone are swept out whenever the map
// would grow, so it stays in proportion to the live sessions, not to every file ever opened; a
// sweep that frees little lets the map grow twice over first, so sweeps cost O(1) per filing.
void file_session(NodeTable& table, const SessionKey& key, const std::shared_ptr<SessionLock>& session) {
  auto& sessions = table.sessions;
  // The sessions of one file share a bucket whatever their version, and every stat of the file
  // looks through it (`apply_local_size`): the gone ones go as another joins, so a file opened
  // at version after version between two sweeps does not leave a bucket that grows with them.
  std::vector<SessionKey> gone;
  for_each_version_of(sessions, key, [&gone](const SessionKey& filed, const std::weak_ptr<SessionLock>& entry) {
    if (entry.expired()) gone.push_back(filed);
  });
  for (const auto& filed : gone) sessions.erase(filed);
  const auto capacity = static_cast<std::size_t>(sessions.max_load_factor() * static_cast<float>(sessions.bucket_count()));
  if (sessions.size() >= capacity && !sessions.contains(key)) {
    const std::size_t before = sessions.size();
    std::erase_if(sessions, [](const auto& entry) { return entry.second.expired(); });
    if ((before - sessions.size()) * 4 < before) sessions.reserve(2 * before + 1);
  }
  sessions.insert_or_assign(key, session);
}

}  // namespace

SessionKey session_key(std::string_view path, const NodeInfo& info) {
  return SessionKey{std::string(path), info.node_id, info.version};
}

SessionKey key_of(const FileSession& session) { return SessionKey{session.path, session.node_id, session.version}; }

std::shared_ptr<SessionLock> new_file_session(NodeTable& table, std::string path, const NodeInfo& info,
                                              const SessionKey& key) {
  FileSession session;
  session.path = std::move(path);
  session.version = info.version;
  session.attr = info.attr;
  session.node_id = info.node_id;
  auto lock = std::make_shared<SessionLock>(std::move(session));
  lock->status.local_size.store(info.attr.size, std::memory_order_relaxed);
  file_session(table, key, lock);
  return lock;
}

std::shared_ptr<SessionLock> find_session(const NodeTable& table, const SessionKey& key) {
  auto found = table.sessions.find(key);
  return found == table.sessions.end() ? nullptr : found->second.lock();
}

std::shared_ptr<SessionLock> uploading_session_of(const NodeTable& table, const SessionKey& key) {
  std::shared_ptr<SessionLock> uploading;
  for_each_version_of(table.sessions, key, [&](const SessionKey& filed, const std::weak_ptr<SessionLock>& entry) {
    if (uploading || filed.version == key.version) return;
    auto session = entry.lock();
    if (session && session->status.uploading.load(std::memory_order_acquire)) uploading = std::move(session);
  });
  return uploading;
}

void refile_session(NodeTable& table, const std::shared_ptr<SessionLock>& session, const SessionKey& old_key,
                    const SessionKey& new_key) {
  if (old_key == new_key) return;
  auto old_entry = table.sessions.find(old_key);
  if (old_entry != table.sessions.end()) {
    // A weak pointer is compared by its control block, alive or not.
    const bool ours = !old_entry->second.owner_before(session) && !session.owner_before(old_entry->second);
    if (ours) table.sessions.erase(old_entry);
  }
  file_session(table, new_key, session);
}

void publish_status(SessionLock& lock, const FileSession& session, std::uint64_t local_size) {
  lock.status.local_size.store(local_size, std::memory_order_release);
  lock.status.dirty.store(session.dirty, std::memory_order_release);
}

void apply_local_size(const NodeTable& table, Ino ino, const NodeEntry& slot, NodeAttr& attr) {
  const auto* file = std::get_if<File>(&slot);
  if (!file || table.sessions.empty()) return;
  auto path = table.paths.path_of(ino);
  if (!path) return;
  const SessionKey key{std::move(*path), file->info.node_id(), file->info.version()};
  std::optional<std::uint64_t> same_version;
  std::optional<std::uint64_t> other_version;
  for_each_version_of(table.sessions, key, [&](const SessionKey& filed, const std::weak_ptr<SessionLock>& entry) {
    auto session = entry.lock();
    if (!session || !session->status.dirty.load(std::memory_order_acquire)) return;
    const std::uint64_t local = session->status.local_size.load(std::memory_order_acquire);
    if (filed.version == key.version) {
      same_version = local;
    } else {
      other_version = std::max(other_version.value_or(0), local);
    }
  });
  if (same_version) {
    attr.size = *same_version;
  } else if (other_version) {
    attr.size = *other_version;
  }
}

boost::asio::awaitable<LockedSessions> LockedSessions::lock_under(FsState& state, std::string path) {
  std::vector<std::string> roots{std::move(path)};
  co_return co_await lock_under(state, std::move(roots));
}

boost::asio::awaitable<std::vector<std::shared_ptr<SessionLock>>> live_sessions_under(
    FsState& state, std::vector<std::string> roots) {
  std::vector<std::shared_ptr<SessionLock>> found;
  {
    auto table = co_await state.table.read();
    for (const auto& [key, weak] : table->sessions) {
      const bool under = std::any_of(roots.begin(), roots.end(),
                                     [&key](const std::string& root) { return path_is_under(key.path, root); });
      if (!under) continue;
      if (auto session = weak.lock()) found.push_back(std::move(session));
    }
  }
  std::sort(found.begin(), found.end(), std::less<>());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  co_return found;
}

boost::asio::awaitable<LockedSessions> LockedSessions::lock_under(FsState& state, std::vector<std::string> roots) {
  auto found = co_await live_sessions_under(state, std::move(roots));
  LockedSessions locked;
  locked.held_.reserve(found.size());
  for (auto& session : found) {
    auto guard = co_await session->write();
    locked.held_.push_back(Held{std::move(session), std::move(guard)});
  }
  co_return locked;
}

void LockedSessions::follow_rename(NodeTable& table, std::string_view from, std::string_view to) {
  for (auto& held : held_) {
    FileSession& session = *held.guard;
    // Re-checked under the session lock: the key it was found by may be stale by now.
    if (!path_is_under(session.path, from)) continue;
    const SessionKey old_key = key_of(session);
    session.path = std::string(to) + session.path.substr(from.size());
    refile_session(table, held.session, old_key, key_of(session));
  }
}

void LockedSessions::mark_unlinked(std::string_view path) {
  for (auto& held : held_) {
    // Re-checked under the session lock, as in follow_rename.
    if (path_is_under(held.guard->path, path)) held.guard->unlinked = true;
  }
}

}  // namespace vorn::fs
