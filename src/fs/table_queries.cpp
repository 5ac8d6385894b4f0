/*
 * Turns slots of a locked node table into attributes or errnos for lookups and stats, never
 * waiting or changing anything. Both queries take the record's attributes, then let
 * apply_local_size put a dirty session's local length in place of the size.
 */
#include "fs/table_queries.hpp"

#include <cerrno>

#include "fs/sessions.hpp"

namespace vorn::fs {

Expected<NodeAttr, Errno> lookup_child(const NodeTable& table, std::string_view name, Ino parent) {
  const NodeEntry* parent_slot = table.slots.find(parent);
  if (!parent_slot) return unexpected(EIO);
  if (std::holds_alternative<File>(*parent_slot)) return unexpected(ENOTDIR);
  if (std::holds_alternative<Missing>(*parent_slot)) return unexpected(ENOENT);
  const auto* dir = std::get_if<Dir>(parent_slot);
  if (!dir) return unexpected(EIO);  // children not listed
  auto child = dir->children.find(name);
  if (child == dir->children.end()) return unexpected(ENOENT);
  const NodeEntry* child_slot = table.slots.find(child->second);
  if (!child_slot) return unexpected(EIO);
  const NodeRecord* record = record_of(*child_slot);
  // A child that is bound but Missing reads as absent, not as a fault.
  if (!record) return unexpected(ENOENT);
  NodeAttr attr = record->attr();
  // Passes the child's inode, since the session lookup finds the file through that inode's path.
  apply_local_size(table, child->second, *child_slot, attr);
  return attr;
}

Expected<NodeAttr, Errno> slot_attr(const NodeTable& table, Ino ino) {
  const NodeEntry* slot = table.slots.find(ino);
  if (!slot) return unexpected(EIO);
  const NodeRecord* record = record_of(*slot);
  if (!record) return unexpected(ENOENT);
  NodeAttr attr = record->attr();
  apply_local_size(table, ino, *slot, attr);
  return attr;
}

}  // namespace vorn::fs
