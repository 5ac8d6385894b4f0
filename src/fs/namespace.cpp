#include "fs/namespace.hpp"

#include <cerrno>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "fs/backing_completion.hpp"
#include "fs/cache_refresh.hpp"
#include "fs/change_outcome.hpp"
#include "fs/fs_state.hpp"
#include "fs/namespace_checks.hpp"
#include "fs/operations.hpp"
#include "fs/file_session.hpp"
#include "fs/sessions.hpp"
#include "gql_api/mutation.hpp"
#include "rest/get_subtree.hpp"
#include "tracing/span.hpp"
#include "transfer/upload.hpp"

namespace vorn::fs {

namespace {

constexpr std::uint32_t kTypeMask = 0170000;
constexpr std::uint32_t kTypeDirectory = 0040000;
constexpr std::uint32_t kTypeRegular = 0100000;

// Why an inode has no path: our own change took its node (or a directory above it) away from
// there, or it was never bound. The kernel may still lead a path to a retired number for a
// moment after our rename (its entries are dropped after the reply); ESTALE has it look the
// names up again, which ends in ENOENT when the directory is really gone.
Errno no_path_errno(const NodeTable& table, Ino ino) { return table.paths.is_retired(ino) ? ESTALE : EIO; }

// The path of an inode, copied out so that no lock is held across the remote call.
boost::asio::awaitable<Expected<std::string, Errno>> path_of(FsState& state, Ino ino) {
  auto table = co_await state.table.read();
  const auto path = table->paths.path_of(ino);
  if (!path) co_return unexpected(no_path_errno(*table, ino));
  co_return *path;
}

// The URI of a directory ends with "/" so that the service addresses the directory itself.
std::string directory_uri(const FsState& state, std::string path) {
  if (!path.ends_with('/')) path.push_back('/');
  return rest::remote_uri(state.remote, path);
}

// Open directories at or below `from` go on listing at their new paths.
void follow_rename_of_open_dirs(NodeTable& table, std::string_view from, std::string_view to) {
  for (auto& [fh, handle] : table.dir_handles) {
    std::lock_guard held(handle->mutex);
    if (!path_is_under(handle->path, from)) continue;
    handle->path = std::string(to) + handle->path.substr(from.size());
    handle->moved = true;
  }
}

// Retires the numbers of the paths below a moved directory that open files were using: those
// files now live under the destination, and the kernel keeps their inodes. The moved path itself
// and the one it replaced are retired once their slots are dropped. Under the table write lock.
void retire_moved_paths(NodeTable& table, std::string_view source) {
  std::vector<std::string> below;
  for (const auto& [key, session] : table.sessions) {
    if (key.path != source && path_is_under(key.path, source)) below.push_back(key.path);
  }
  for (const auto& path : below) table.paths.retire(path, PathMap::Retirement::along);
}

// The id of the node the cache holds at `path`, when it has a slot there.
std::optional<std::uint64_t> cached_node_id(const NodeTable& table, std::string_view path) {
  const auto ino = table.paths.ino_of(path);
  const NodeEntry* slot = ino ? table.slots.find(*ino) : nullptr;
  const NodeRecord* record = slot ? record_of(*slot) : nullptr;
  if (!record) return std::nullopt;
  return record->node_id();
}

// The paths that the cache lists below directory `ino`, deepest last.
std::vector<std::string> listed_paths_below(const NodeTable& table, Ino ino) {
  std::vector<std::string> below;
  std::vector<Ino> stack{ino};
  while (!stack.empty()) {
    const Ino next = stack.back();
    stack.pop_back();
    const NodeEntry* slot = table.slots.find(next);
    const auto* dir = slot ? std::get_if<Dir>(slot) : nullptr;
    if (!dir) continue;
    for (const auto& [name, child] : dir->children) {
      if (auto path = table.paths.path_of(child)) below.push_back(std::move(*path));
      stack.push_back(child);
    }
  }
  return below;
}

// The share of the table's size that retirements leaving slots behind reach before a pass drops
// those slots: a pass per 1/64 of the slots keeps its cost per retirement at about 64 slots.
constexpr std::size_t kRetirementsPerSweep = 64;

// Drops the cached subtree of a removed path, if the cache ever bound it. With `retire_below`,
// the paths listed below it let go of their numbers too: the kernel may hold those inodes (a
// working directory, a cached entry), and a node made there later must not take them.
Expected<void, Errno> forget_removed(NodeTable& table, std::string_view path, bool retire_below) {
  auto ino = table.paths.ino_of(path);
  if (!ino) return {};
  std::vector<std::string> below;
  if (retire_below) below = listed_paths_below(table, *ino);
  const bool sweep = retire_below && has_unlisted_directory(table, *ino);
  auto result = invalidate_subtree(table, *ino, true);
  for (const auto& gone : below) table.paths.retire(gone, PathMap::Retirement::along);
  if (sweep) {
    // Retired here already (the caller's own retirement then finds it unbound), so that the
    // slots below it that no listing reaches go with it. Their numbers answer for nothing from
    // now on; the slots themselves go in a pass over the whole table, made once such retirements
    // reach a share of the table's size: `rm -rf` of a tree whose listings expired would
    // otherwise pay a pass for each directory.
    table.paths.retire(path);
    if (++table.retirements_unswept * kRetirementsPerSweep >= table.slots.size()) {
      drop_slots_of_retired(table);
      table.retirements_unswept = 0;
    }
  }
  return result;
}

// The store's refusals that tell of the names themselves: taken, not empty, absent, or of the
// other kind. Another client may have made them so since the cache listed these directories.
bool refused_for_the_names(Errno e) {
  return e == EEXIST || e == ENOTEMPTY || e == ENOENT || e == ENOTDIR || e == EISDIR;
}

// The directories a change named are listed again at their next use, so that they show what
// the store holds.
boost::asio::awaitable<void> expire_listings(FsState& state, std::vector<std::string> paths) {
  auto table = co_await state.table.write();
  for (const auto& path : paths) {
    if (auto ino = table->paths.ino_of(path)) (void)expire_listing(*table, *ino);
  }
}

// After a refusal for the names, or a failure whose outcome the store leaves unknown.
boost::asio::awaitable<void> expire_listings_after_failure(FsState& state, Errno failure, ChangeOutcome outcome,
                                                           std::vector<std::string> paths) {
  if (refused_for_the_names(failure) || outcome == ChangeOutcome::unknown) {
    co_await expire_listings(state, std::move(paths));
  }
}

// Where a node is being made: its directory's path, and the arrival that keeps our own renames
// from moving that directory meanwhile.
struct Place {
  std::string parent_path;
  LeavingPaths::Arrival arrival;
};

// The place of `name` in directory `parent`, once no change of ours is taking the directory's
// path (or one above it) away. After such a change the directory's number has no path, and the
// kernel is sent to look it up again (no_path_errno).
boost::asio::awaitable<Expected<Place, Errno>> place_of(FsState& state, Ino parent, const std::string& name) {
  for (;;) {
    auto parent_path = co_await path_of(state, parent);
    if (!parent_path) co_return unexpected(parent_path.error());
    // Registered before the look, so an end of the change in between is not missed.
    auto change_ended = state.leaving.prepare_wait();
    std::string path = child_path(*parent_path, name);
    if (auto arrival = state.leaving.arrive(path)) co_return Place{std::move(*parent_path), std::move(*arrival)};
    tracing::event(tracing::Level::Info, tracing::kDefaultTarget, "creation waits for a change of a directory above it",
                   {{"path", path}});
    co_await change_ended.wait();
  }
}

boost::asio::awaitable<Expected<NodeAttr, Errno>> make_directory(FsState& state, Ino parent, std::string name) {
  auto place = co_await place_of(state, parent, name);
  if (!place) co_return unexpected(place.error());
  const std::string& parent_path = place->parent_path;
  const std::string path = child_path(parent_path, name);

  // Named locals, not temporaries, around each co_await: g++ 12 may destroy a temporary of a
  // suspending full-expression twice.
  const rest::PathVars vars{directory_uri(state, path)};
  const Errno failed = co_await gql_api::mutation(state.remote, gql_api::kMkdir, vars);
  if (failed != 0) {
    // EIO leaves it open whether the store made the directory: the answer may be what was lost.
    // A directory there now cannot be told from another client's, so it stays failed, but the
    // listing is fetched again to show it.
    ChangeOutcome outcome = ChangeOutcome::not_made;
    if (failed == EIO) outcome = co_await outcome_of_creation(state.remote, path);
    std::vector<std::string> listed{parent_path};
    // Refused as absent or not a directory: the parent itself is no longer what its own
    // parent's listing shows (removed, or made a file), and that listing is out of date too.
    if (failed == ENOENT || failed == ENOTDIR) {
      if (auto split = split_path(parent_path)) listed.emplace_back(split->first);
    }
    co_await expire_listings_after_failure(state, failed, outcome, std::move(listed));
    co_return unexpected(failed);
  }
  state.renewals.record_change(path, LocalChange::Kind::created);
  co_return co_await refresh_and_then(state, parent_path, [&name](const NodeTable& table, Ino ino) {
    return created_node_attr(table, ino, name, FileKind::Directory);
  });
}

// A creation's entry in `creating_paths`. Released explicitly (a destructor cannot wait for the
// table lock) once the attempt has ended, whatever its outcome.
struct CreationClaim {
  FsState& state;
  std::string path;

  boost::asio::awaitable<void> release() {
    auto table = co_await state.table.write();
    table->creating_paths.erase(path);
  }
};

boost::asio::awaitable<Expected<NodeAttr, Errno>> create_claimed(FsState& state, const std::string& parent_path,
                                                                 const std::string& path, const std::string& name) {
  auto free = co_await refresh_and_then(state, parent_path, [&name](const NodeTable& table, Ino ino) {
    return name_is_free(table, ino, name);
  });
  if (!free) co_return unexpected(free.error());

  auto stored = co_await transfer::upload_zero_filled_file(state.remote, path, 0);
  if (!stored) {
    // As for a directory: after EIO a file there now may be ours, made with its answer lost, or
    // another client's; it stays failed, and the listing is fetched again to show it.
    ChangeOutcome outcome = ChangeOutcome::not_made;
    if (stored.error() == EIO) outcome = co_await outcome_of_creation(state.remote, path);
    std::vector<std::string> listed{parent_path};
    co_await expire_listings_after_failure(state, stored.error(), outcome, std::move(listed));
    co_return unexpected(stored.error());
  }
  state.renewals.record_change(path, LocalChange::Kind::created);
  co_return co_await refresh_and_then(state, parent_path, [&name](const NodeTable& table, Ino ino) {
    return created_node_attr(table, ino, name, FileKind::RegularFile);
  });
}

// Removes the session entries filed at exactly `path` and gives the live sessions among them,
// so that a new file of that name never joins one. Under the table write lock.
std::vector<std::shared_ptr<SessionLock>> unfile_sessions_at(NodeTable& table, std::string_view path) {
  std::vector<std::shared_ptr<SessionLock>> live;
  std::erase_if(table.sessions, [&](const auto& entry) {
    if (entry.first.path != path) return false;
    if (auto session = entry.second.lock()) live.push_back(std::move(session));
    return true;
  });
  return live;
}

// The sessions of a file that a rename replaced: like an unlinked file's, they upload nothing.
// Taken one at a time with no other lock held.
boost::asio::awaitable<void> retire_sessions(std::vector<std::shared_ptr<SessionLock>> sessions) {
  for (auto& lock : sessions) {
    auto session = co_await lock->write();
    session->unlinked = true;
  }
}

// A file removed or replaced while open here stays readable through its descriptors until the
// last close, as on a local filesystem. Once the store has dropped the node no new download can
// bring what the local copies lack, so the copies that no download is filling are completed
// before the change; a download already running goes on past it by itself. A copy that cannot
// be completed does not hold the change back: only its missing ranges fail to read. A copy that
// only write-only descriptors hold (a logger appending) is never read, and is left as it is.
// Called while `path` is marked leaving, so no session of it is made meanwhile.
boost::asio::awaitable<void> complete_copies_before_removal(FsState& state, std::string path) {
  std::vector<std::string> roots{std::move(path)};
  for (auto& session : co_await live_sessions_under(state, std::move(roots))) {
    {
      auto guard = co_await session->read();
      if (guard->readable_handles == 0) continue;
      if (guard->backing && (guard->backing->complete || guard->backing->active_download)) continue;
    }
    co_await complete_backing_file(state, std::move(session));
  }
}

boost::asio::awaitable<Expected<void, Errno>> remove_node(FsState& state, Ino parent, const std::string& name,
                                                          bool directory) {
  if (state.read_only) co_return unexpected(EPERM);
  auto parent_path = co_await path_of(state, parent);
  if (!parent_path) co_return unexpected(parent_path.error());
  const std::string path = child_path(*parent_path, name);

  // Marked first: from then on opens of the path wait, so the sessions collected next are all
  // that the removal must hold.
  auto leaving = state.leaving.mark(path);
  // Held across the removal so that no flush re-creates the file behind it.
  std::optional<LockedSessions> open_files;
  if (!directory) {
    co_await complete_copies_before_removal(state, path);
    open_files.emplace(co_await LockedSessions::lock_under(state, path));
  }

  std::optional<std::uint64_t> removed_node;
  std::optional<std::uint64_t> parent_node;
  {
    auto table = co_await state.table.read();
    removed_node = cached_node_id(*table, path);
    // The root stays where it is: a name in it is never carried off by another client's move.
    if (*parent_path != "/") parent_node = cached_node_id(*table, *parent_path);
  }
  const bool parent_known = parent_node || *parent_path == "/";
  const rest::PathVars vars{directory ? directory_uri(state, path) : rest::remote_uri(state.remote, path)};
  Errno failed = co_await gql_api::mutation(state.remote, directory ? gql_api::kRmdir : gql_api::kUnlink, vars);
  // EIO leaves it open whether the store removed the node: the answer may be what was lost (a
  // closed connection, a gateway that gave up waiting). Reported failed, a removal the store
  // made would have the open files put the name back at their close.
  ChangeOutcome outcome = ChangeOutcome::not_made;
  if (failed == EIO) {
    // A plain statement around the co_await: g++ 12 mishandles one inside a conditional.
    outcome = ChangeOutcome::unknown;
    if (removed_node && parent_known) {
      outcome = co_await outcome_of_removal(state.remote, path, *removed_node, *parent_path, parent_node);
    }
    if (outcome == ChangeOutcome::made) {
      tracing::event(tracing::Level::Info, tracing::kDefaultTarget, "removal made although its answer was lost",
                     {{"path", path}});
      failed = 0;
    }
  }
  if (failed != 0) {
    std::vector<std::string> listed{*parent_path, path};
    co_await expire_listings_after_failure(state, failed, outcome, std::move(listed));
    co_return unexpected(failed);
  }
  state.renewals.record_change(path, LocalChange::Kind::removed);

  std::vector<std::shared_ptr<SessionLock>> removed;
  Expected<void, Errno> result;
  {
    auto table = co_await state.table.write();
    result = forget_removed(*table, path, true);
    table->paths.retire(path);
    table->moved_dirs.removed(path, directory);
    leaving.release();
    if (open_files) {
      removed = unfile_sessions_at(*table, path);
      open_files->mark_unlinked(path);
    }
  }
  // A session opened after the locks were taken is retired on its own, with no lock held.
  open_files.reset();
  co_await retire_sessions(std::move(removed));
  co_return result;
}

// A rename's paths, and its marks on them.
struct MovePaths {
  std::string source_parent;
  std::string destination_parent;
  std::string source;
  std::string destination;
  // The moved node keeps its id; known when the source's slot is cached.
  std::optional<std::uint64_t> moved_node;
  LeavingPaths::Move move;
};

// Marked first: from then on opens of either name wait, so the sessions the rename collects next
// are all that it must carry along or retire. Not while another change of ours takes either
// path away, nor while a node arrives below the source (it would be moved half-made): the paths
// are looked up again once that has ended.
boost::asio::awaitable<Expected<MovePaths, Errno>> paths_to_move(FsState& state, Ino parent, const std::string& name,
                                                                 Ino newparent, const std::string& newname) {
  MovePaths paths;
  LeavingPaths::Entry waiting;
  for (;;) {
    auto change_ended = state.leaving.prepare_wait();
    {
      auto table = co_await state.table.read();
      const auto from = table->paths.path_of(parent);
      const auto to = table->paths.path_of(newparent);
      if (!from) co_return unexpected(no_path_errno(*table, parent));
      if (!to) co_return unexpected(no_path_errno(*table, newparent));
      paths.source_parent = *from;
      paths.destination_parent = *to;
      paths.source = child_path(paths.source_parent, name);
      paths.destination = child_path(paths.destination_parent, newname);
      paths.moved_node = cached_node_id(*table, paths.source);
    }
    if (auto marked = state.leaving.move(paths.source, paths.destination, waiting)) {
      paths.move = std::move(*marked);
      co_return std::move(paths);
    }
    tracing::event(tracing::Level::Info, tracing::kDefaultTarget, "rename waits for another change of its paths",
                   {{"source", paths.source}, {"destination", paths.destination}});
    co_await change_ended.wait();
  }
}

}  // namespace

boost::asio::awaitable<Expected<NodeAttr, Errno>> mknod(FsState& state, Ino parent, std::string name,
                                                        std::uint32_t mode, PlaceHold* hold) {
  auto span = tracing::span("fs:mknod", {{"parent", parent}, {"name", name}, {"filetype", tracing::empty}});
  auto entered = span.enter();
  if (state.read_only) co_return unexpected(EPERM);
  // Stored under a longer name, the node would never be listed.
  if (name.size() > kMaxNameBytes) co_return unexpected(ENAMETOOLONG);
  switch (mode & kTypeMask) {
    case kTypeDirectory:
      co_return co_await make_directory(state, parent, std::move(name));
    case kTypeRegular: {
      auto create = tracing::span("fs:create_file", {{"parent", parent}, {"name", name}});
      auto creating = create.enter();
      co_return co_await create_file(state, parent, std::move(name), hold);
    }
    default:
      co_return unexpected(ENOSYS);
  }
}

boost::asio::awaitable<Expected<NodeAttr, Errno>> create_file(FsState& state, Ino parent, std::string name,
                                                              PlaceHold* hold) {
  if (state.read_only) co_return unexpected(EPERM);
  if (name.size() > kMaxNameBytes) co_return unexpected(ENAMETOOLONG);
  auto place = co_await place_of(state, parent, name);
  if (!place) co_return unexpected(place.error());
  CreationClaim claim{state, child_path(place->parent_path, name)};
  {
    auto table = co_await state.table.write();
    // The creation already in flight owns the entry; this one leaves it alone.
    if (!table->creating_paths.insert(claim.path).second) co_return unexpected(EEXIST);
  }
  auto result = co_await create_claimed(state, place->parent_path, claim.path, name);
  co_await claim.release();
  if (result && hold) *hold = PlaceHold(std::make_shared<LeavingPaths::Arrival>(std::move(place->arrival)));
  co_return result;
}

boost::asio::awaitable<Expected<void, Errno>> rmdir(FsState& state, Ino parent, std::string name) {
  auto span = tracing::span("fs:rmdir", {{"parent", parent}, {"name", name}});
  auto entered = span.enter();
  co_return co_await remove_node(state, parent, name, true);
}

boost::asio::awaitable<Expected<void, Errno>> unlink(FsState& state, Ino parent, std::string name) {
  auto span = tracing::span("fs:unlink", {{"parent", parent}, {"name", name}});
  auto entered = span.enter();
  co_return co_await remove_node(state, parent, name, false);
}

boost::asio::awaitable<Expected<void, Errno>> rename(FsState& state, Ino parent, std::string name, Ino newparent,
                                                     std::string newname) {
  auto span = tracing::span(
      "fs:rename", {{"parent", parent}, {"name", name}, {"newparent", newparent}, {"newname", newname}});
  auto entered = span.enter();
  if (state.read_only) co_return unexpected(EPERM);
  // No listing could show the moved node under a longer name.
  if (newname.size() > kMaxNameBytes) co_return unexpected(ENAMETOOLONG);

  auto resolved = co_await paths_to_move(state, parent, name, newparent, newname);
  if (!resolved) co_return unexpected(resolved.error());
  const std::string& source_parent = resolved->source_parent;
  const std::string& destination_parent = resolved->destination_parent;
  const std::string& source = resolved->source;
  const std::string& destination = resolved->destination;
  const std::optional<std::uint64_t>& moved_node = resolved->moved_node;
  LeavingPaths::Move& move = resolved->move;
  // Held across the rename so that no flush uploads to the old name once it has moved, nor
  // over the moved file at the destination (an upload there in flight ends first).
  std::vector<std::string> roots{source};
  if (destination != source) {
    co_await complete_copies_before_removal(state, destination);
    roots.push_back(destination);
  }
  auto open_files = co_await LockedSessions::lock_under(state, std::move(roots));

  const gql_api::RenameVars vars{rest::remote_uri(state.remote, source), rest::remote_uri(state.remote, destination)};
  Errno failed = co_await gql_api::mutation(state.remote, gql_api::kRename, vars);
  // EIO leaves it open whether the store moved the node: the answer may be what was lost (a
  // closed connection, a gateway that gave up waiting). The node keeps its id, so the store
  // shows a move that was made. Reported failed, it would leave the open files at the old name,
  // whose close stores their writes there, or fails once the old directory is gone.
  ChangeOutcome outcome = ChangeOutcome::not_made;
  if (failed == EIO) {
    outcome = ChangeOutcome::unknown;
    if (moved_node && destination != source) {
      outcome = co_await outcome_of_move(state.remote, source, destination, *moved_node);
    }
    if (outcome == ChangeOutcome::made) {
      tracing::event(tracing::Level::Info, tracing::kDefaultTarget, "rename made although its answer was lost",
                     {{"source", source}, {"destination", destination}});
      failed = 0;
    }
  }
  if (failed != 0) {
    std::vector<std::string> listed{source_parent, destination_parent, destination};
    co_await expire_listings_after_failure(state, failed, outcome, std::move(listed));
    co_return unexpected(failed);
  }
  if (destination != source) {
    state.renewals.record_change(source, LocalChange::Kind::removed);
    // Without the moved node's id, a late listing showing some node there cannot be told apart
    // from the one replaced.
    if (!moved_node) state.renewals.record_change(destination, LocalChange::Kind::removed);
    state.renewals.record_change(destination, LocalChange::Kind::created, moved_node);
  }

  std::vector<std::shared_ptr<SessionLock>> replaced;
  Expected<void, Errno> result;
  {
    auto table = co_await state.table.write();
    // Open files follow the remote change whatever the cache steps below make of it.
    if (destination != source) {
      retire_moved_paths(*table, source);
      replaced = unfile_sessions_at(*table, destination);
      // Before the moved sessions take the destination's path.
      open_files.mark_unlinked(destination);
      open_files.follow_rename(*table, source, destination);
      follow_rename_of_open_dirs(*table, source, destination);
    }
    // Read before the steps below retire it. A node without a number or slot may be a directory.
    const auto moved_ino = table->paths.ino_of(source);
    const NodeEntry* moved_slot = moved_ino ? table->slots.find(*moved_ino) : nullptr;
    const bool moved_dir = !moved_slot || is_directory(*moved_slot);
    result = [&]() -> Expected<void, Errno> {
      if (destination != source) {
        if (auto r = forget_removed(*table, destination, true); !r) return r;
      }
      if (auto r = forget_removed(*table, source, destination != source); !r) return r;
      return expire_listing(*table, newparent);
    }();
    if (destination != source) {
      table->paths.retire(source);
      table->paths.retire(destination);
      table->moved_dirs.renamed(source, destination, moved_dir);
      if (moved_ino && moved_dir) table->moved_dirs.moved(*moved_ino, destination);
    }
    move.source.release();
    move.destination.release();
    move.arrival.release();
  }
  // Released first: a replaced file's session lock is taken with no other held.
  open_files = LockedSessions();
  co_await retire_sessions(std::move(replaced));
  co_return result;
}

}  // namespace vorn::fs
