/*
 * Answers from the node table alone whether a name may be created under a parent and what
 * attributes the node created there shows. Both checks first resolve the parent through the same
 * helper, which turns a parent slot that is absent, a file, Missing or StaleDir into an error.
 * They then look the name up in the parent's ChildMap and check the child's own slot.
 */
#include "fs/namespace_checks.hpp"

#include <cerrno>

namespace vorn::fs {

namespace {

// The listed children of `parent`, or why a name cannot be looked up in it.
Expected<const ChildMap*, Errno> listed_children(const NodeTable& table, Ino parent) {
  const NodeEntry* slot = table.slots.find(parent);
  if (!slot) return unexpected(EIO);
  if (std::holds_alternative<File>(*slot)) return unexpected(ENOTDIR);
  if (std::holds_alternative<Missing>(*slot)) return unexpected(ENOENT);
  // A stale parent right after its own refresh means the listing did not take.
  if (std::holds_alternative<StaleDir>(*slot)) return unexpected(EIO);
  return &std::get<Dir>(*slot).children;
}

}  // namespace

Expected<void, Errno> name_is_free(const NodeTable& table, Ino parent, std::string_view name) {
  auto children = listed_children(table, parent);
  if (!children) return unexpected(children.error());
  auto child = (*children)->find(name);
  if (child == (*children)->end()) return {};
  const NodeEntry* slot = table.slots.find(child->second);
  if (!slot) return unexpected(EIO);
  // A name that is listed but Missing stands for a node removed remotely, so it may be taken
  // again.
  if (std::holds_alternative<Missing>(*slot)) return {};
  return unexpected(EEXIST);
}

Expected<NodeAttr, Errno> created_node_attr(const NodeTable& table, Ino parent, std::string_view name,
                                            FileKind kind) {
  auto children = listed_children(table, parent);
  if (!children) return unexpected(children.error());
  auto child = (*children)->find(name);
  if (child == (*children)->end()) return unexpected(ENOENT);
  const NodeEntry* slot = table.slots.find(child->second);
  if (!slot) return unexpected(EIO);
  if (std::holds_alternative<Missing>(*slot)) return unexpected(ENOENT);
  const bool want_dir = kind == FileKind::Directory;
  // For example, if a file was made but the fresh listing shows a directory there, is_directory is
  // true while want_dir is false, which gives EISDIR.
  if (is_directory(*slot) != want_dir) return unexpected(want_dir ? ENOTDIR : EISDIR);
  return record_of(*slot)->attr();
}

}  // namespace vorn::fs
