// Directory listings for the front ends: directory handles with their cursor (FUSE) and pages
// of children (NFS), over the listings of dir_listing.hpp.
#include <cerrno>
#include <mutex>
#include <optional>
#include <string>

#include "fs/cache_refresh.hpp"
#include "fs/dir_listing.hpp"
#include "fs/fs_state.hpp"
#include "fs/inode_slots.hpp"
#include "fs/operations.hpp"
#include "fs/table_queries.hpp"
#include "tracing/span.hpp"

namespace vorn::fs {

boost::asio::awaitable<Expected<std::uint64_t, Errno>> opendir(FsState& state, Ino ino, OnRemoteWait on_wait) {
  auto span = tracing::span("fs:opendir", {{"ino", ino}});
  auto entered = span.enter();
  auto attr = co_await get_node(state, ino, on_wait);
  if (!attr) co_return unexpected(attr.error());
  if (attr->kind != FileKind::Directory) co_return unexpected(ENOTDIR);
  const std::uint64_t fh = state.handle_counter.next();
  {
    auto table = co_await state.table.write();
    auto handle = std::make_unique<GuardedDirHandle>();
    handle->path = table->paths.path_of(ino).value_or(std::string());
    handle->ino = ino;
    if (const NodeEntry* slot = table->slots.find(ino)) handle->node_id = shown_node_id(*slot).value_or(0);
    table->dir_handles.insert_or_assign(fh, std::move(handle));
  }
  co_return fh;
}

namespace {

// Where a handle's directory is now, once we moved it or a directory above it; nothing while it
// stays where it was opened (or for a handle the table does not hold).
boost::asio::awaitable<std::optional<std::string>> moved_to(FsState& state, std::uint64_t fh) {
  auto table = co_await state.table.read();
  auto found = table->dir_handles.find(fh);
  if (found == table->dir_handles.end()) co_return std::nullopt;
  std::lock_guard held(found->second->mutex);
  if (!found->second->moved) co_return std::nullopt;
  co_return found->second->path;
}

// Where the handle's directory went when its listing found it gone, or another directory in
// its place, and we neither moved nor removed it: another client did. A listing may already
// show its node at another path (a rename within a directory we list); the handle then follows
// it there. Otherwise its remaining children are unknown: ESTALE, since a reader takes ENOENT
// for the end of the directory and would report a shortened listing as whole. (A directory we
// removed or replaced never gets here: the kernel ends its listings itself.) ENOENT for a
// handle the table does not hold.
boost::asio::awaitable<Expected<std::string, Errno>> found_elsewhere(FsState& state, std::uint64_t fh) {
  auto table = co_await state.table.read();
  auto found = table->dir_handles.find(fh);
  if (found == table->dir_handles.end()) co_return unexpected(ENOENT);
  GuardedDirHandle& handle = *found->second;
  std::lock_guard held(handle.mutex);
  if (handle.node_id != 0) {
    for (Ino shown : table->slots.node_ids().inos_of(handle.node_id)) {
      const NodeEntry* slot = table->slots.find(shown);
      auto path = table->paths.path_of(shown);
      if (!slot || !is_directory(*slot) || !path || *path == handle.path) continue;
      handle.path = *path;
      handle.moved = true;
      co_return std::move(*path);
    }
  }
  co_return unexpected(ESTALE);
}

// The inode that a handle's directory lists under: its own, or, once we moved the directory,
// the one bound to `moved` (its new path). The listing's ".." needs the new parent bound too;
// when either is not, the new parent is listed first.
boost::asio::awaitable<Expected<Ino, Errno>> listed_inode(FsState& state, Ino ino,
                                                          const std::optional<std::string>& moved,
                                                          OnRemoteWait on_wait) {
  if (!moved) co_return ino;
  const auto split = split_path(*moved);
  if (!split) co_return unexpected(EIO);
  {
    auto table = co_await state.table.read();
    const auto bound = table->paths.ino_of(*moved);
    if (bound && table->paths.ino_of(split->first)) co_return *bound;
  }
  co_return co_await refresh_and_then(
      state, std::string(split->first), [&moved](const NodeTable& table, Ino) -> Expected<Ino, Errno> {
        if (auto bound = table.paths.ino_of(*moved)) return *bound;
        return unexpected(ENOENT);
      }, on_wait);
}

// One listing of the handle's directory where it is now, as `moved` places it.
boost::asio::awaitable<Expected<FilledDirReply, Errno>> listed_at(FsState& state, Ino ino, std::uint64_t fh,
                                                                  const std::optional<std::string>& moved,
                                                                  std::int64_t offset, DirReplier add,
                                                                  OnRemoteWait on_wait) {
  auto listed = co_await listed_inode(state, ino, moved, on_wait);
  if (!listed) co_return unexpected(listed.error());
  ino = *listed;
  auto ensure = tracing::span("fs:ensure_entry", {{"ino", ino}});
  auto ensuring = ensure.enter();
  co_return co_await ensure_entry(state, ino, true, [&](const NodeTable& table, Ino at) -> Expected<FilledDirReply, Errno> {
    // The cursor is read and moved in one hold, so the next request resumes after exactly what
    // this one sent.
    GuardedDirHandle* handle = nullptr;
    std::unique_lock<std::mutex> held;
    if (auto found = table.dir_handles.find(fh); found != table.dir_handles.end()) {
      handle = found->second.get();
      held = std::unique_lock(handle->mutex);
    }
    // Another client put another directory in its place: the rest of that one's children would
    // pass for the rest of this one's.
    if (handle && handle->node_id != 0) {
      const NodeEntry* slot = table.slots.find(at);
      const auto shown = slot ? shown_node_id(*slot) : std::nullopt;
      if (shown && *shown != handle->node_id) return unexpected(ENOENT);
    }
    auto listing = readdir_listing(table, at, listing_start(handle ? &handle->cursor : nullptr, offset), add);
    if (!listing) return unexpected(listing.error());
    const FilledDirReply filled{listing->sent.size(), listing->entry_count};
    // An empty reply (the end) leaves the cursor as the last reply that carried entries left it.
    if (handle && filled.sent > 0) remember_reply(handle->cursor, std::move(*listing));
    return filled;
  }, on_wait);
}

}  // namespace

boost::asio::awaitable<Expected<NodeAttr, Errno>> get_open_dir_node(FsState& state, Ino ino, OnRemoteWait on_wait) {
  std::optional<std::string> moved;
  std::uint64_t node_id = 0;
  {
    auto table = co_await state.table.read();
    for (const auto& [fh, handle] : table->dir_handles) {
      std::lock_guard held(handle->mutex);
      if (handle->ino != ino || !handle->moved) continue;
      moved = handle->path;
      node_id = handle->node_id;
      break;
    }
  }
  if (!moved) co_return unexpected(ENOENT);
  auto bound = co_await listed_inode(state, ino, moved, on_wait);
  if (!bound) co_return unexpected(bound.error());
  auto attr = co_await ensure_entry(state, *bound, false, [node_id](const NodeTable& table, Ino at) {
    // Another directory put where it went is not the one open.
    const NodeEntry* slot = table.slots.find(at);
    const auto shown = slot ? shown_node_id(*slot) : std::nullopt;
    if (node_id != 0 && shown && *shown != node_id) return Expected<NodeAttr, Errno>(unexpected(ENOENT));
    return slot_attr(table, at);
  }, on_wait);
  if (!attr) co_return attr;
  if (attr->kind != FileKind::Directory) co_return unexpected(ENOENT);
  attr->ino = ino;
  co_return attr;
}

boost::asio::awaitable<Expected<FilledDirReply, Errno>> readdir(FsState& state, Ino ino, std::uint64_t fh,
                                                                std::int64_t offset, DirReplier add,
                                                                OnRemoteWait on_wait) {
  auto span = tracing::span("fs:readdir", {{"ino", ino}, {"fh", fh}, {"offset", tracing::empty}});
  auto entered = span.enter();
  auto moved = co_await moved_to(state, fh);
  // Moves by another client found in the cache; a few at most, each needs a listing to show it.
  constexpr int kFollowedElsewhere = 4;
  for (int followed = 0;;) {
    auto filled = co_await listed_at(state, ino, fh, moved, offset, add, on_wait);
    // Our rename of the directory can land while its listing is fetched: the old place then
    // shows nothing, and the listing goes on where the directory went. Readers take ENOENT for
    // the end of the directory, so it must not pass for that.
    if (filled || filled.error() != ENOENT) co_return filled;
    auto now = co_await moved_to(state, fh);
    if (now != moved) {
      moved = std::move(now);
      continue;
    }
    auto elsewhere = co_await found_elsewhere(state, fh);
    if (!elsewhere) co_return unexpected(elsewhere.error());
    if (++followed > kFollowedElsewhere) co_return unexpected(ESTALE);
    moved = std::move(*elsewhere);
  }
}

boost::asio::awaitable<void> releasedir(FsState& state, std::uint64_t fh) {
  auto span = tracing::span("fs:releasedir", {{"fh", fh}});
  auto entered = span.enter();
  auto table = co_await state.table.write();
  table->dir_handles.erase(fh);
}

boost::asio::awaitable<Expected<ChildListing, Errno>> list_children(FsState& state, Ino dir, Ino start_after,
                                                                    std::size_t max_entries) {
  auto span = tracing::span("fs:ensure_entry", {{"ino", dir}});
  auto entered = span.enter();
  co_return co_await ensure_entry(state, dir, true, [&](const NodeTable& table, Ino at) {
    return list_children(table, at, start_after, max_entries);
  });
}

}  // namespace vorn::fs
