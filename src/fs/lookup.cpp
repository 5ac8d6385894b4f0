#include <cerrno>
#include <optional>
#include <string>
#include <variant>

#include "fs/cache_refresh.hpp"
#include "fs/fs_state.hpp"
#include "fs/open_handle.hpp"
#include "fs/operations.hpp"
#include "fs/table_queries.hpp"
#include "tracing/span.hpp"

namespace vorn::fs {

namespace {

enum class Removal { removed, maybe_moved, listing_expired };

// Whether directory `ino`, whose own path is absent remotely, is gone from a parent directory
// listed here: looking its name up again there can only find it absent, so a walk from above
// has nothing newer to find. A directory that our own move took from its path has a retired
// number, and one whose parent is not listed here may have moved; the kernel is told those are
// stale instead.
Removal removal_of(const NodeTable& table, Ino ino, std::string* parent_path) {
  if (table.paths.is_retired(ino)) return Removal::maybe_moved;
  const auto path = table.paths.path_of(ino);
  if (!path) return Removal::maybe_moved;
  const auto split = split_path(*path);
  if (!split) return Removal::maybe_moved;
  const auto parent = table.paths.ino_of(split->first);
  const NodeEntry* parent_slot = parent ? table.slots.find(*parent) : nullptr;
  if (!parent_slot) return Removal::maybe_moved;
  // Its parent is absent remotely as well: the directory went with it, and a walk from above
  // finds nothing newer.
  if (std::holds_alternative<Missing>(*parent_slot)) return Removal::removed;
  if (std::holds_alternative<StaleDir>(*parent_slot)) {
    *parent_path = split->first;
    return Removal::listing_expired;
  }
  const auto* dir = std::get_if<Dir>(parent_slot);
  if (!dir) return Removal::maybe_moved;
  auto child = dir->children.find(split->second);
  if (child == dir->children.end()) return Removal::removed;
  const NodeEntry* slot = table.slots.find(child->second);
  const bool still_gone = child->second == ino && slot && std::holds_alternative<Missing>(*slot);
  return still_gone ? Removal::removed : Removal::maybe_moved;
}

// The answer for a lookup under directory `ino` whose own path is absent remotely: ENOENT when
// it was removed, as under a removed local directory (the kernel does not look the path up
// again before a creation such as mkdir, so ESTALE would reach the caller); ESTALE when it may
// have moved, so that the kernel finds it again by its new name. An expired listing of its
// parent is fetched to tell: the lookup has gone to the store already.
boost::asio::awaitable<Errno> gone_parent_errno(FsState& state, Ino ino, OnRemoteWait on_wait) {
  std::string above;
  Removal removal;
  {
    auto table = co_await state.table.read();
    removal = removal_of(*table, ino, &above);
  }
  if (removal == Removal::listing_expired) {
    auto relisted = co_await refresh_and_then(state, std::move(above), [&](const NodeTable& table, Ino) {
      std::string ignored;
      return Expected<Removal, Errno>(removal_of(table, ino, &ignored));
    }, on_wait);
    removal = relisted ? *relisted : Removal::maybe_moved;
  }
  co_return removal == Removal::removed ? ENOENT : ESTALE;
}

// Where the node of retired number `ino` stands now, when our own move of it or of a directory
// above it is on record, and it went along with that move.
std::optional<std::string> moved_place(const NodeTable& table, Ino ino) {
  if (!table.paths.is_retired(ino)) return std::nullopt;
  const auto last = table.paths.last_path_of(ino);
  if (!last) return std::nullopt;
  for (const auto& link : table.paths.lineage(ino)) {
    auto where = table.moved_dirs.find(link.ino, std::string_view(*last).substr(link.length));
    if (where.on_record) return std::move(where.path);
    // Its node ended there (removed, replaced, or moved in a change no longer on record) before
    // any move above: nothing that stands below a place now is that node.
    if (link.retired_own) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

boost::asio::awaitable<Expected<NodeAttr, Errno>> lookup_node(FsState& state, Ino parent, std::string name,
                                                              OnRemoteWait on_wait) {
  auto span = tracing::span("fs:lookup_node", {{"parent", parent}, {"name", name}});
  auto entered = span.enter();
  if (name.size() > kMaxNameBytes) co_return unexpected(ENAMETOOLONG);
  auto ensure = tracing::span("fs:ensure_entry", {{"ino", parent}});
  auto ensuring = ensure.enter();
  // A parent whose own path is absent remotely: a directory that moved keeps its old path with
  // its inode, so whoever asks under that inode must find the directory again by its new name
  // rather than learn that the child is gone; a directory that was removed answers ENOENT.
  bool checked = false;
  bool parent_gone = false;
  auto found = co_await ensure_entry(state, parent, true, [&](const NodeTable& table, Ino ino) {
    checked = true;
    const NodeEntry* slot = table.slots.find(ino);
    if (slot && std::holds_alternative<Missing>(*slot)) {
      parent_gone = true;
      return Expected<NodeAttr, Errno>(unexpected(ESTALE));
    }
    return lookup_child(table, name, ino);
  }, on_wait);
  // Unchecked: the parent's own listing failed, and ENOENT there means its path is gone.
  if (!found && found.error() == ENOENT && !checked) parent_gone = true;
  if (!parent_gone) co_return found;
  std::optional<std::string> place;
  {
    auto table = co_await state.table.read();
    place = moved_place(*table, parent);
  }
  // A directory we moved: the name is looked up where the directory went, as the kernel would
  // once it had dropped its entries of the old name.
  if (place) {
    co_return co_await refresh_and_then(state, std::move(*place), [&](const NodeTable& table, Ino ino) {
      const NodeEntry* slot = table.slots.find(ino);
      if (slot && std::holds_alternative<Missing>(*slot)) return Expected<NodeAttr, Errno>(unexpected(ENOENT));
      return lookup_child(table, name, ino);
    }, on_wait);
  }
  co_return unexpected(co_await gone_parent_errno(state, parent, on_wait));
}

boost::asio::awaitable<Expected<NodeAttr, Errno>> get_node(FsState& state, Ino ino, OnRemoteWait on_wait) {
  auto span = tracing::span("fs:get_node", {{"ino", ino}});
  auto entered = span.enter();
  auto ensure = tracing::span("fs:ensure_entry", {{"ino", ino}});
  auto ensuring = ensure.enter();
  co_return co_await ensure_entry(state, ino, false, slot_attr, on_wait);
}

boost::asio::awaitable<Expected<NodeAttr, Errno>> get_open_node(FsState& state, Ino ino) {
  const auto fh = co_await handle_open_on(state, ino);
  if (!fh) co_return unexpected(ENOENT);
  auto open_file = co_await get_node_for_handle(state, ino, *fh);
  if (!open_file && open_file.error() == EBADF) co_return unexpected(ENOENT);  // closed meanwhile
  co_return open_file;
}

std::optional<Expected<NodeAttr, Errno>> try_get_node(FsState& state, Ino ino) {
  auto table = state.table.try_read();
  if (!table || !(*table)->slots.find(ino) || (*table)->paths.is_retired(ino)) return std::nullopt;
  auto span = tracing::span("fs:get_node", {{"ino", ino}});
  auto entered = span.enter();
  return slot_attr(**table, ino);
}

}  // namespace vorn::fs
