#include "fs/dir_listing.hpp"

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <optional>
#include <string_view>
#include <utility>

namespace vorn::fs {

namespace {

// "." and ".." sit at offsets 1 and 2; children start at 3.
constexpr std::int64_t kFirstChildOffset = 3;

bool is_dot_mark(const DirReplyMark& mark) { return mark.offset < kFirstChildOffset; }

// Where a child listing of `dir_ino` goes on after the child `start_after`; nothing when that
// inode never was a child of the directory.
std::optional<ChildMap::const_iterator> resume_after(const NodeTable& table, Ino dir_ino, const ChildMap& children,
                                                     Ino start_after) {
  // The child's own path names it, so the resume point is one search away; the walk is the
  // fallback for a children map that does not match the path (a name holding a slash).
  // A child our own unlink or rename took away has a retired number; its last path names it.
  const auto path = table.paths.last_path_of(start_after);
  std::optional<std::pair<std::string_view, std::string_view>> split;
  if (path) split = split_path(*path);
  if (split) {
    auto found = children.find(split->second);
    if (found != children.end() && found->second == start_after) return std::next(found);
  }
  auto found = std::find_if(children.begin(), children.end(),
                            [start_after](const auto& child) { return child.second == start_after; });
  if (found != children.end()) return std::next(found);
  // The child has left the directory since the client's last page (its path keeps its number
  // after it is gone): the children after its name are still to be listed.
  if (split && table.paths.path_of(dir_ino) == split->first) return children.upper_bound(split->second);
  return std::nullopt;
}

}  // namespace

ListingStart listing_start(const DirHandle* handle, std::int64_t offset) {
  ListingStart start;
  start.offset = offset;
  if (!handle || offset == 0) return start;
  start.after_name = handle->last_name;
  const auto& delivered = handle->delivered;
  if (!delivered.empty()) start.first_child_offset = delivered.back().offset + 1;

  // Back after "." or "..": every child again, numbered on, so that the offsets delivered
  // before still stand for their entries (going back there is no rewind). Without any, by
  // position from the first child.
  auto from_the_first_child = [&start, &delivered] {
    if (delivered.empty()) {
      start.after_name.reset();
    } else {
      start.after_name.emplace();  // every name sorts after the empty one
    }
  };
  const auto& reply = handle->last_reply;
  auto it = std::lower_bound(reply.begin(), reply.end(), offset,
                             [](const DirReplyMark& m, std::int64_t o) { return m.offset < o; });
  if (it == reply.end() || it->offset != offset) {
    // An offset from an earlier reply, kept by the reader (seekdir): after the entry it names.
    if (delivered.empty()) return start;
    if (offset < kFirstChildOffset) {
      from_the_first_child();
      return start;
    }
    auto kept = std::lower_bound(delivered.begin(), delivered.end(), offset,
                                 [](const DirReplyMark& m, std::int64_t o) { return m.offset < o; });
    if (kept != delivered.end() && kept->offset == offset) start.after_name = kept->name;
    return start;
  }

  const bool is_last = std::next(it) == reply.end();
  bool known = false;
  if (!is_last) {
    // The reader took only part of the reply, or went back inside it: resume right after the
    // entry it names.
    auto rest = std::find_if(std::next(it), reply.end(), [](const DirReplyMark& m) { return !is_dot_mark(m); });
    start.reusable = std::span<const DirReplyMark>(rest, reply.end());
    if (is_dot_mark(*it)) {
      start.offset = it->offset;
      from_the_first_child();
    } else {
      start.after_name = it->name;
    }
    known = true;
  } else if (!is_dot_mark(*it)) {
    known = handle->last_name == it->name;
  } else {
    known = !handle->last_name.has_value();
  }
  if (known) {
    start.known_remaining = handle->last_reply_total - static_cast<std::uint64_t>(std::distance(reply.begin(), it) + 1);
    start.known_dir = handle->last_reply_dir;
    start.known_slots_version = handle->last_reply_slots_version;
  }
  return start;
}

Expected<DirListing, Errno> readdir_listing(const NodeTable& table, Ino ino, const ListingStart& start,
                                            DirReplier add) {
  const NodeEntry* slot = table.slots.find(ino);
  if (!slot || std::holds_alternative<Missing>(*slot)) return unexpected(ENOENT);
  if (std::holds_alternative<File>(*slot)) return unexpected(ENOTDIR);

  Ino parent = kRootIno;
  if (ino != kRootIno) {
    const auto path = table.paths.path_of(ino);
    if (!path) return unexpected(EIO);
    auto split = split_path(*path);
    if (!split) return unexpected(EIO);
    auto parent_ino = table.paths.ino_of(split->first);
    if (!parent_ino) return unexpected(EIO);
    parent = *parent_ino;
  }

  DirListing listing;
  listing.dir = ino;
  listing.slots_version = table.slots.version();
  bool taking = true;
  auto offer = [&](std::string_view name, Ino entry_ino, std::int64_t offset, FileKind kind) {
    if (!taking) return;
    if (!add(DirListEntry{name, entry_ino, offset, kind})) {
      taking = false;
      return;
    }
    listing.sent.push_back(DirReplyMark{offset, std::string(name)});
  };

  std::uint64_t dots = 0;
  if (start.offset == 0) {
    offer(".", ino, 1, record_of(*slot)->kind());
    ++dots;
  }
  if (start.offset == 0 || start.offset == 1) {
    offer("..", parent, 2, FileKind::Directory);
    ++dots;
  }

  const auto* dir = std::get_if<Dir>(slot);
  if (!dir) return unexpected(EIO);  // children not listed
  const ChildMap& children = dir->children;

  auto it = children.begin();
  const bool by_name = start.offset != 0 && start.after_name.has_value();
  if (by_name) it = children.upper_bound(*start.after_name);
  listing.numbered_by_position = !by_name;
  std::int64_t offset = by_name ? start.first_child_offset : kFirstChildOffset;
  // Resuming by name inside the last reply, its entries met again keep their offsets, up to the
  // first name that was not in it (any later offset must be higher than that name's new one).
  auto reusable = by_name ? start.reusable : std::span<const DirReplyMark>{};
  auto offset_of = [&reusable](std::string_view name, std::int64_t fresh) {
    while (!reusable.empty() && std::string_view(reusable.front().name) < name) reusable = reusable.subspan(1);
    if (reusable.empty() || reusable.front().name != name) {
      reusable = {};
      return fresh;
    }
    const std::int64_t kept = reusable.front().offset;
    reusable = reusable.subspan(1);
    return kept;
  };
  if (!by_name) {
    // Children at or below the request's offset (compared unsigned) were delivered already.
    const auto request = static_cast<std::uint64_t>(start.offset);
    if (request >= static_cast<std::uint64_t>(kFirstChildOffset)) {
      const std::uint64_t skip = request - 2;
      const auto left = static_cast<std::uint64_t>(children.size());
      if (skip >= left) {
        listing.entry_count = dots;
        return listing;
      }
      it = std::next(it, static_cast<std::ptrdiff_t>(skip));
      offset += static_cast<std::int64_t>(skip);
    }
  }

  const bool count_known = start.known_remaining && start.known_dir == ino &&
                           start.known_slots_version == table.slots.version();
  std::uint64_t count = dots;
  for (; it != children.end(); ++it, ++offset) {
    if (count_known && !taking) break;
    const NodeEntry* child = table.slots.find(it->second);
    if (!child) return unexpected(EIO);
    const NodeRecord* record = record_of(*child);
    if (!record) continue;  // absent remotely: no entry, but its number stays used
    ++count;
    offer(it->first, it->second, taking ? offset_of(it->first, offset) : offset, record->kind());
  }
  listing.entry_count = count_known ? *start.known_remaining : count;
  return listing;
}

void remember_reply(DirHandle& handle, DirListing&& listing) {
  if (listing.numbered_by_position) handle.delivered.clear();
  for (const DirReplyMark& mark : listing.sent) {
    // An entry that kept the offset of an earlier reply is there already; new offsets are
    // numbered on from the last one.
    if (is_dot_mark(mark)) continue;
    if (!handle.delivered.empty() && mark.offset <= handle.delivered.back().offset) continue;
    handle.delivered.push_back(mark);
  }
  handle.last_reply = std::move(listing.sent);
  auto last_child = std::find_if(handle.last_reply.rbegin(), handle.last_reply.rend(),
                                 [](const DirReplyMark& m) { return !is_dot_mark(m); });
  if (last_child != handle.last_reply.rend()) handle.last_name = last_child->name;
  handle.last_reply_total = listing.entry_count;
  handle.last_reply_dir = listing.dir;
  handle.last_reply_slots_version = listing.slots_version;
}

Expected<ChildListing, Errno> list_children(const NodeTable& table, Ino dir_ino, Ino start_after,
                                            std::size_t max_entries) {
  const NodeEntry* slot = table.slots.find(dir_ino);
  if (!slot || std::holds_alternative<Missing>(*slot)) return unexpected(ENOENT);
  if (std::holds_alternative<File>(*slot)) return unexpected(ENOTDIR);
  const auto* dir = std::get_if<Dir>(slot);
  if (!dir) return unexpected(EIO);
  const ChildMap& children = dir->children;

  ChildListing listing;
  auto it = children.begin();
  if (start_after != 0) {
    auto resumed = resume_after(table, dir_ino, children, start_after);
    if (!resumed) {
      listing.end = true;
      return listing;
    }
    it = *resumed;
  }

  for (; it != children.end(); ++it) {
    if (listing.entries.size() >= max_entries) return listing;
    const NodeEntry* child = table.slots.find(it->second);
    if (!child) return unexpected(EIO);
    const NodeRecord* record = record_of(*child);
    if (!record) continue;
    if (record->kind() != FileKind::Directory && record->kind() != FileKind::RegularFile) return unexpected(EIO);
    listing.entries.push_back(ChildEntry{it->second, std::string(it->first), record->attr()});
  }
  listing.end = true;
  return listing;
}

}  // namespace vorn::fs
