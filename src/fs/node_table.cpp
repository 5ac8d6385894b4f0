#include "fs/node_table.hpp"

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "fs/showable_name.hpp"
#include "rest/records.hpp"
#include "tracing/span.hpp"

namespace vorn::fs {

std::size_t SessionKeyHash::operator()(const SessionKey& key) const noexcept {
  std::size_t h = std::hash<std::string>{}(key.path);
  h ^= std::hash<std::uint64_t>{}(key.node_id) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h;
}

NodeTable::NodeTable() { paths.bind("/", kRootIno); }
NodeTable::~NodeTable() = default;

std::string child_path(std::string_view parent, std::string_view name) {
  std::string path;
  path.reserve(parent.size() + 1 + name.size());
  path.append(parent);
  if (parent != "/") path.push_back('/');
  path.append(name);
  return path;
}

std::optional<std::pair<std::string_view, std::string_view>> split_path(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view name = path.substr(slash + 1);
  if (name.empty()) return std::nullopt;
  std::string_view parent = slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
  return std::pair{parent, name};
}

bool path_is_under(std::string_view path, std::string_view root) {
  if (path == root) return true;
  if (root == "/") return !path.empty() && path.front() == '/';
  return path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/';
}

namespace {

void report_names_left_out(std::string_view path, std::uint64_t count) {
  tracing::event(tracing::Level::Warn, tracing::kDefaultTarget,
                 "listed names left out: no local directory can hold them", {{"path", path}, {"left_out", count}});
}

void report_records_left_out(std::string_view path, std::uint64_t count) {
  tracing::event(tracing::Level::Warn, tracing::kDefaultTarget,
                 "listed nodes left out: their records cannot be shown", {{"path", path}, {"left_out", count}});
}

Ino bind_path(NodeTable& table, InodeCounter& counter, std::string_view path) {
  if (auto ino = table.paths.ino_of(path)) return *ino;
  Ino ino = counter.next();
  table.paths.bind(path, ino);
  return ino;
}

// What a slot shows of its node: a directory, a file, or nothing.
using ShownKind = PathMap::Shown;

ShownKind shown_kind(const NodeEntry* slot) {
  if (!slot || std::holds_alternative<Missing>(*slot)) return ShownKind::unknown;
  return is_directory(*slot) ? ShownKind::directory : ShownKind::file;
}

// What the number was last shown as: its slot may be gone or Missing (another client removed
// the node, or the slots were dropped) while the kernel still holds the inode.
ShownKind last_shown(const NodeTable& table, Ino ino, const NodeEntry* slot) {
  const ShownKind now = shown_kind(slot);
  return now != ShownKind::unknown ? now : table.paths.shown_as(ino);
}

void show(NodeTable& table, Ino ino, NodeEntry entry) {
  table.paths.note_shown(ino, shown_kind(&entry));
  table.slots.insert_or_assign(ino, std::move(entry));
}

ShownKind kind_of(const NodeInfo& info) {
  return info.attr.kind == FileKind::Directory ? ShownKind::directory : ShownKind::file;
}

// A node of the other kind than the path's number last showed: the kernel keeps an inode of one
// type per number, and a descriptor still open on the old file must keep reading it. The path takes
// a new number (the old one keeps no path) unless the kinds agree. Gives the path's number.
Ino renumber_if_kind_changed(NodeTable& table, InodeCounter& counter, std::string_view path, Ino ino,
                             ShownKind before, NodeInfo& info) {
  if (before == ShownKind::unknown || before == kind_of(info)) return ino;
  (void)invalidate_subtree(table, ino, false);
  table.paths.retire(path);
  // Rare (another client put a node of the other kind there): whatever the cache held below the
  // old node goes, listed or not.
  drop_slots_of_retired(table);
  const Ino renumbered = bind_path(table, counter, path);
  info.attr.ino = renumbered;
  return renumbered;
}

}  // namespace

Expected<void, Errno> update_entry(NodeTable& table, InodeCounter& counter, std::string_view path,
                                   const rest::GetSubtreeResponse& response, LocalRenewals::Ticket* fetched) {
  const auto renewed = fetched ? fetched->renewed_since() : std::unordered_map<Ino, RenewedFile>{};
  // The renewal to keep in place of what the listing says of `ino` (null: the listing's own).
  auto kept = [&renewed, fetched](Ino ino, const NodeInfo* listed) -> const NodeInfo* {
    auto found = renewed.find(ino);
    if (found == renewed.end()) return nullptr;
    if (listed && !found->second.outranks(*listed)) {
      fetched->overruled(ino);
      return nullptr;
    }
    return &found->second.info;
  };

  Ino ino = bind_path(table, counter, path);
  // What the listed children showed before their slots go, to catch a name that changed kind.
  const NodeEntry* slot_before = table.slots.find(ino);
  const ShownKind self_before = last_shown(table, ino, slot_before);
  // Each child's number with its kind in the two low bits, by number: a listing of a large
  // directory snapshots all of it, so an entry is kept to one word (numbers stay far below 2^62).
  std::vector<std::uint64_t> children_before;
  if (const auto* dir = slot_before ? std::get_if<Dir>(slot_before) : nullptr) {
    children_before.reserve(dir->children.size());
    for (const auto& [name, child] : dir->children) {
      const ShownKind kind = last_shown(table, child, table.slots.find(child));
      children_before.push_back(child << 2 | static_cast<std::uint64_t>(kind));
    }
    std::sort(children_before.begin(), children_before.end());
  }
  auto child_before = [&](Ino child) {
    auto found = std::lower_bound(children_before.begin(), children_before.end(), child << 2);
    if (found != children_before.end() && (*found >> 2) == child) return static_cast<ShownKind>(*found & 3);
    return last_shown(table, child, table.slots.find(child));
  };
  if (auto r = invalidate_subtree(table, ino, false); !r) return r;

  // A node the store marks removed is not there, whether the store still lists it or not.
  std::optional<Expected<NodeInfo, Errno>> info;
  if (response.parent_node && !is_removed(*response.parent_node)) info.emplace(node_attr(ino, *response.parent_node));
  if (info && *info && ino != kRootIno) ino = renumber_if_kind_changed(table, counter, path, ino, self_before, **info);
  const NodeInfo* kept_self = kept(ino, info && *info ? &**info : nullptr);

  if (ino != kRootIno) {
    auto split = split_path(path);
    if (!split) return unexpected(EIO);
    if (auto parent_ino = table.paths.ino_of(split->first)) {
      const NodeEntry* parent = table.slots.find(*parent_ino);
      if (parent && std::holds_alternative<Dir>(*parent)) {
        table.slots.modify(*parent_ino, [&](NodeEntry& entry) {
          auto& children = std::get<Dir>(entry).children;
          if (!info && !kept_self) {
            if (auto it = children.find(split->second); it != children.end()) children.erase(it);
          } else {
            children.insert_or_assign(split->second, ino);
          }
        });
      }
    }
  }

  if (kept_self) {
    show(table, ino, File{*kept_self});
    return {};
  }
  if (!info) {
    table.slots.insert_or_assign(ino, Missing{});
    return {};
  }
  if (!*info) return unexpected(EIO);
  if ((*info)->attr.kind != FileKind::Directory) {
    show(table, ino, File{std::move(**info)});
    return {};
  }

  std::vector<ChildMap::value_type> listed;  // names viewing the response
  listed.reserve(response.children.size());
  // The tables take every child at once: none of them grows (and moves what it holds) midway.
  table.paths.reserve(response.children.size());
  table.slots.reserve(response.children.size());
  std::uint64_t left_out = 0;
  // Children whose records cannot be described (a link to a link): one such record must not
  // make every sibling unreachable, so it is left out like a name no directory can hold.
  std::uint64_t unshown = 0;
  for (const auto& child : response.children) {
    if (!is_showable_name(child.name)) {
      ++left_out;
      continue;
    }
    if (is_removed(child)) continue;
    auto child_info = node_attr(0, child);
    if (!child_info) {
      ++unshown;
      continue;
    }
    const std::string child_at = child_path(path, child.name);
    Ino child_ino = bind_path(table, counter, child_at);
    child_info->attr.ino = child_ino;
    child_ino = renumber_if_kind_changed(table, counter, child_at, child_ino, child_before(child_ino), *child_info);
    listed.emplace_back(child.name, child_ino);
    if (const NodeInfo* keep = kept(child_ino, &*child_info)) {
      show(table, child_ino, File{*keep});
    } else if (child_info->attr.kind == FileKind::Directory) {
      show(table, child_ino, StaleDir{std::move(*child_info)});
    } else {
      show(table, child_ino, File{std::move(*child_info)});
    }
  }
  if (left_out > 0) report_names_left_out(path, left_out);
  if (unshown > 0) report_records_left_out(path, unshown);
  ChildMap children = ChildMap::from_unsorted(std::move(listed));
  // A renewed file that the listing does not show yet was there when its upload ended.
  for (const auto& [renewed_ino, renewal] : renewed) {
    const auto renewed_path = table.paths.path_of(renewed_ino);
    if (!renewed_path) continue;
    auto split = split_path(*renewed_path);
    if (!split || split->first != path || children.contains(split->second)) continue;
    children.emplace(split->second, renewed_ino);
    show(table, renewed_ino, File{renewal.info});
  }
  show(table, ino, Dir{std::move(children), std::move(**info)});
  return {};
}

void drop_slots_of_retired(NodeTable& table) {
  std::vector<Ino> gone;
  for (const auto& [ino, entry] : table.slots) {
    if (table.paths.is_retired(ino)) gone.push_back(ino);
  }
  for (const Ino ino : gone) table.slots.erase(ino);
}

bool has_unlisted_directory(const NodeTable& table, Ino ino) {
  std::vector<Ino> stack{ino};
  while (!stack.empty()) {
    const NodeEntry* slot = table.slots.find(stack.back());
    stack.pop_back();
    // A dropped slot may have left slots below it behind.
    if (!slot || std::holds_alternative<StaleDir>(*slot)) return true;
    if (const auto* dir = std::get_if<Dir>(slot)) {
      for (const auto& [name, child] : dir->children) stack.push_back(child);
    }
  }
  return false;
}

Expected<void, Errno> invalidate_subtree(NodeTable& table, Ino ino, bool invalidate_parent) {
  const auto path = table.paths.path_of(ino);
  if (!path) return unexpected(EIO);

  std::vector<Ino> stack{ino};
  while (!stack.empty()) {
    const Ino next = stack.back();
    stack.pop_back();
    if (const NodeEntry* slot = table.slots.find(next)) {
      if (const auto* dir = std::get_if<Dir>(slot)) {
        for (const auto& [name, child] : dir->children) stack.push_back(child);
      }
      table.slots.erase(next);
    }
  }

  if (!invalidate_parent || ino == kRootIno) return {};
  auto split = split_path(*path);
  if (!split) return unexpected(EIO);
  auto parent_ino = table.paths.ino_of(split->first);
  if (!parent_ino) return {};
  const NodeEntry* parent = table.slots.find(*parent_ino);
  if (!parent) return {};
  if (const auto* dir = std::get_if<Dir>(parent)) {
    NodeRecord info = dir->info;
    table.slots.insert_or_assign(*parent_ino, StaleDir{std::move(info)});
  } else if (!std::holds_alternative<StaleDir>(*parent)) {
    tracing::event(tracing::Level::Debug, tracing::kDefaultTarget,
                   "skipping parent entry invalidation for stale non-directory parent slot",
                   {{"inode_no", ino}, {"parent_ino", *parent_ino}});
  }
  return {};
}

Expected<void, Errno> update_entry_attrs(NodeTable& table, std::string_view path, std::uint64_t node_id,
                                         const NodeAttr& attr, std::optional<std::string> version) {
  auto ino = table.paths.ino_of(path);
  if (!ino) return {};
  const NodeEntry* slot = table.slots.find(*ino);
  if (!slot) return {};
  if (is_directory(*slot)) return unexpected(EISDIR);
  const auto* file = std::get_if<File>(slot);
  if (!file || file->info.node_id() != node_id) return {};
  table.slots.modify(*ino, [&](NodeEntry& entry) {
    auto& info = std::get<File>(entry).info;
    // The slot keeps its own number: a session opened before our rename of the file carries
    // the number the old path had, which the rename retired.
    NodeAttr renewed = attr;
    renewed.ino = *ino;
    info.set_attr(renewed);
    if (version) info.set_version(std::move(version));
  });
  return {};
}

void expire_file_slot(NodeTable& table, std::string_view path) {
  if (auto ino = table.paths.ino_of(path)) (void)invalidate_subtree(table, *ino, true);
}

bool shows_nothing_at(const NodeTable& table, std::string_view path) {
  const auto ino = table.paths.ino_of(path);
  if (!ino) return false;
  if (const NodeEntry* slot = table.slots.find(*ino)) return std::holds_alternative<Missing>(*slot);
  const auto split = split_path(path);
  const auto parent_ino = split ? table.paths.ino_of(split->first) : std::nullopt;
  const NodeEntry* parent = parent_ino ? table.slots.find(*parent_ino) : nullptr;
  const auto* dir = parent ? std::get_if<Dir>(parent) : nullptr;
  return dir && !dir->children.contains(split->second);
}

Expected<void, Errno> expire_listing(NodeTable& table, Ino ino) {
  const NodeEntry* slot = table.slots.find(ino);
  if (!slot) return {};
  if (std::holds_alternative<File>(*slot)) return unexpected(ENOTDIR);
  if (const auto* dir = std::get_if<Dir>(slot)) {
    NodeRecord info = dir->info;
    table.slots.insert_or_assign(ino, StaleDir{std::move(info)});
  }
  return {};
}

}  // namespace vorn::fs
