#include <cerrno>
#include <variant>

#include "fs/cache_refresh.hpp"
#include "fs/fs_state.hpp"
#include "fs/open_handle.hpp"
#include "fs/operations.hpp"
#include "fs/table_queries.hpp"
#include "tracing/span.hpp"

namespace vorn::fs {

namespace {

// Whether directory `ino`, whose own path is absent remotely, is gone from a parent directory
// that is still listed here: looking its name up again there can only find it absent, so a
// walk from above has nothing newer to find. A directory that our own move took from its path
// has a retired number, and one whose parent's listing is not at hand may have moved; the
// kernel is told those are stale instead.
bool gone_from_its_listed_parent(const NodeTable& table, Ino ino) {
  if (table.paths.is_retired(ino)) return false;
  const auto path = table.paths.path_of(ino);
  if (!path) return false;
  const auto split = split_path(*path);
  if (!split) return false;
  const auto parent = table.paths.ino_of(split->first);
  if (!parent) return false;
  const NodeEntry* parent_slot = table.slots.find(*parent);
  const auto* dir = parent_slot ? std::get_if<Dir>(parent_slot) : nullptr;
  if (!dir) return false;
  auto child = dir->children.find(split->second);
  if (child == dir->children.end()) return true;
  const NodeEntry* slot = table.slots.find(child->second);
  return child->second == ino && slot && std::holds_alternative<Missing>(*slot);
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
  // rather than learn that the child is gone. A directory simply removed is ENOENT, as a local
  // one is: the kernel does not look again before a creation (mkdir), so ESTALE would reach
  // the caller.
  bool checked = false;
  auto found = co_await ensure_entry(state, parent, true, [&](const NodeTable& table, Ino ino) {
    checked = true;
    const NodeEntry* slot = table.slots.find(ino);
    if (slot && std::holds_alternative<Missing>(*slot))
      return Expected<NodeAttr, Errno>(unexpected(gone_from_its_listed_parent(table, ino) ? ENOENT : ESTALE));
    return lookup_child(table, name, ino);
  }, on_wait);
  // Unchecked: the parent's own listing failed, and ENOENT there means its path is gone.
  if (!found && found.error() == ENOENT && !checked) {
    auto table = co_await state.table.read();
    if (!gone_from_its_listed_parent(*table, parent)) co_return unexpected(ESTALE);
  }
  co_return found;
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
  if (!table || !(*table)->slots.find(ino)) return std::nullopt;
  auto span = tracing::span("fs:get_node", {{"ino", ino}});
  auto entered = span.enter();
  return slot_attr(**table, ino);
}

}  // namespace vorn::fs
