/*
 * Keeps the namespace as a map from id to Node, where each directory-like node maps child names to
 * ids and every node records its parent's id; the account_root is created first. Lookups walk path
 * components from the root and resolve links through final_target at every step, so a link to a
 * directory can stand inside a path. Mutations update both the parent's children map and the
 * child's parent field and report affected ids through changed. The POSIX-like methods return an
 * error message, or nullopt on success. A Body holds literal bytes, bytes generated from a seed,
 * or sparse bytes.
 */
#include "emulator/tree.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "emulator/generated_body.hpp"

namespace vorn::emulator {
namespace {

// The service stamps times as RFC 3339 UTC with nanoseconds.
std::string utc_now_text() {
  // Splits the time into whole seconds and the rest in nanoseconds: 1.25 s gives secs 1 and nanos
  // 250000000, printed as ".250000000Z".
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now - secs).count();
  const std::time_t t = secs.count();
  std::tm tm{};
  // The reentrant POSIX form, filling the caller's tm.
  gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%09lldZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<long long>(nanos));
  return buf;
}

// Caps how many links final_target follows, so a cycle ends instead of looping.
constexpr int max_link_depth = 64;

const char* const no_such_node = "Node does not exist or signer lacks permissions";

// Only the exact value "read_only" counts; an unset level is writable.
bool is_read_only(const Node& n) { return n.access_level && *n.access_level == "read_only"; }

}  // namespace

std::string_view kind_name(NodeKind kind) {
  switch (kind) {
    case NodeKind::dir: return "dir";
    case NodeKind::account_root: return "account_root";
    case NodeKind::mount: return "mount";
    case NodeKind::link: return "link";
    case NodeKind::mount_gcp: return "mount_gcp";
    case NodeKind::mount_azure: return "mount_azure";
    case NodeKind::obj: return "obj";
  }
  // Reached only for a value outside the enumerators.
  return "dir";
}

// Every kind but obj and link is directory-like, mounts and account_root included.
bool is_directory_kind(NodeKind kind) { return kind != NodeKind::obj && kind != NodeKind::link; }

// Empty components are dropped: "//a///b/" gives {"a","b"}, while "" and "/" give none. The views
// point into path.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const auto part = path.substr(0, slash);
    if (!part.empty()) parts.push_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

// ---- Body ----

Body::Body() : bytes_(std::make_shared<const std::string>()) {}

// Literal bytes, shared between copies of the Body.
Body Body::bytes(std::string content) {
  Body b;
  b.size_ = content.size();
  b.bytes_ = std::make_shared<const std::string>(std::move(content));
  return b;
}

// Stores no bytes: read computes them from the seed and offset.
Body Body::generated(std::uint64_t size, std::uint64_t seed) {
  Body b;
  b.bytes_.reset();
  b.size_ = size;
  b.seed_ = seed;
  return b;
}

Body Body::sparse(SparseBytes content) {
  Body b;
  b.bytes_.reset();
  b.size_ = content.size();
  b.sparse_ = std::make_shared<const SparseBytes>(std::move(content));
  return b;
}

// Sparse is checked first, then the seed, then literal bytes; the range is not checked here, so
// callers keep it within the size.
void Body::read(std::uint64_t offset, std::span<char> out) const {
  if (sparse_) {
    sparse_->read(offset, out);
  } else if (seed_) {
    fill_generated(*seed_, offset, out);
  } else {
    std::copy_n(bytes_->data() + offset, out.size(), out.data());
  }
}

// Produces every byte, so for a generated or sparse body it allocates the full size.
std::string Body::read_all() const {
  std::string s(size_, '\0');
  read(0, s);
  return s;
}

// ---- Tree ----

Tree::Tree(std::uint64_t account_id) : account_id_(account_id), now_(utc_now_text) {
  // Ids come from a counter that only grows, so a removed node's id is never handed out again.
  root_id_ = next_id_++;
  Node& root = nodes_[root_id_];
  root.id = root_id_;
  root.kind = NodeKind::account_root;
}

const Node& Tree::root() const { return nodes_.at(root_id_); }

const Node* Tree::node(std::uint64_t id) const {
  const auto it = nodes_.find(id);
  return it == nodes_.end() ? nullptr : &it->second;
}

const Node* Tree::final_target(const Node& n) const {
  const Node* cur = &n;
  // Example: link a to link b to a directory returns the directory after two steps; a dangling
  // target or a chain of 64 links returns nullptr.
  for (int depth = 0; cur && cur->kind == NodeKind::link; ++depth) {
    if (depth == max_link_depth) return nullptr;
    cur = node(cur->link_target);
  }
  return cur;
}

// Each component is looked up in the resolved target of the current node, but the last node is
// returned unresolved, so a path ending at a link yields the link. An empty path yields the root.
const Node* Tree::find(std::string_view path) const {
  const Node* cur = &root();
  for (const auto part : split_path(path)) {
    const Node* dir = final_target(*cur);
    if (!dir || !is_directory_kind(dir->kind)) return nullptr;
    const auto it = dir->children.find(std::string(part));
    if (it == dir->children.end()) return nullptr;
    cur = node(it->second);
  }
  return cur;
}

Node* Tree::find_mutable(std::string_view path) { return const_cast<Node*>(find(path)); }

std::string Tree::path_of(std::uint64_t id) const {
  std::string path;
  // Builds the path upward along parent ids; the root alone gives "/".
  for (const Node* n = node(id); n && n->id != root_id_; n = node(n->parent)) {
    path.insert(0, "/" + n->name);
  }
  return path.empty() ? "/" : path;
}

// For a link to a directory, the children are the target's.
std::vector<const Node*> Tree::children_of(const Node& n) const {
  std::vector<const Node*> out;
  const Node* dir = final_target(n);
  if (!dir || !is_directory_kind(dir->kind)) return out;
  out.reserve(dir->children.size());
  for (const auto& [name, id] : dir->children) out.push_back(node(id));
  return out;
}

// Overwrites any child of the same name in the parent's map, so callers check for it first.
Node& Tree::create_child(Node& parent, std::string name, NodeKind kind) {
  const std::uint64_t id = next_id_++;
  const std::uint64_t parent_id = parent.id;
  parent.children[name] = id;
  Node& n = nodes_[id];
  n.id = id;
  n.name = std::move(name);
  n.kind = kind;
  n.parent = parent_id;
  return n;
}

// Returns the resolved directory that should hold the last component: for {"a","b","c"} that is
// a/b after following links. Empty parts give nullptr, as does a missing or non-directory step.
Node* Tree::find_parent(const std::vector<std::string_view>& parts) {
  if (parts.empty()) return nullptr;
  Node* cur = &nodes_.at(root_id_);
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    Node* dir = const_cast<Node*>(final_target(*cur));
    if (!dir || !is_directory_kind(dir->kind)) return nullptr;
    const auto it = dir->children.find(std::string(parts[i]));
    if (it == dir->children.end()) return nullptr;
    cur = &nodes_.at(it->second);
  }
  Node* dir = const_cast<Node*>(final_target(*cur));
  return dir && is_directory_kind(dir->kind) ? dir : nullptr;
}

// Existing components are kept whatever their kind; missing ones are created as dir, the last as
// kind. Returns the last node's id (a link stays a link) when it resolves to a directory, else 0.
// An empty path returns the root's id.
std::uint64_t Tree::add_dir(std::string_view path, NodeKind kind) {
  Node* cur = &nodes_.at(root_id_);
  const auto parts = split_path(path);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    Node* dir = const_cast<Node*>(final_target(*cur));
    if (!dir || !is_directory_kind(dir->kind)) return 0;
    const auto it = dir->children.find(std::string(parts[i]));
    if (it != dir->children.end()) {
      cur = &nodes_.at(it->second);
      continue;
    }
    const bool last = i + 1 == parts.size();
    cur = &create_child(*dir, std::string(parts[i]), last ? kind : NodeKind::dir);
  }
  const Node* end = final_target(*cur);
  return end && is_directory_kind(end->kind) ? cur->id : 0;
}

std::uint64_t Tree::put_object(std::string_view path, Body body, std::string content_type,
                               std::string version_id) {
  // An empty path gets nullptr from find_parent and returns 0.
  const auto parts = split_path(path);
  Node* parent = find_parent(parts);
  if (!parent) return 0;
  const std::string name(parts.back());
  const auto it = parent->children.find(name);
  const std::string now = now_();
  Node* n = nullptr;
  if (it == parent->children.end()) {
    // birth_time is set only when the object is created; an overwrite keeps it.
    n = &create_child(*parent, name, NodeKind::obj);
    n->birth_time = now;
  } else {
    n = &nodes_.at(it->second);
    // An existing directory or link of that name is not replaced.
    if (n->kind != NodeKind::obj) return 0;
  }
  n->body = std::move(body);
  n->content_type = std::move(content_type);
  n->version_id = std::move(version_id);
  n->modify_time = now;
  n->access_time = now;
  changed(n->id);
  return n->id;
}

// Versions come from a counter, so each call returns a new id.
std::string Tree::new_version_id() { return "ver-" + std::to_string(next_version_++); }

std::uint64_t Tree::add_file(std::string_view path, std::string bytes, std::string content_type) {
  const auto parts = split_path(path);
  if (parts.empty()) return 0;
  // Parent directories are created first; for a one-component path the root is the parent.
  if (parts.size() > 1) {
    const auto slash = path.rfind('/');
    if (add_dir(path.substr(0, slash)) == 0) return 0;
  }
  return put_object(path, Body::bytes(std::move(bytes)), std::move(content_type), new_version_id());
}

std::uint64_t Tree::add_generated_file(std::string_view path, std::uint64_t size,
                                       std::uint64_t seed) {
  const auto parts = split_path(path);
  if (parts.empty()) return 0;
  if (parts.size() > 1 && add_dir(path.substr(0, path.rfind('/'))) == 0) return 0;
  return put_object(path, Body::generated(size, seed), "application/octet-stream",
                    new_version_id());
}

std::uint64_t Tree::add_link(std::string_view path, std::string_view target_path) {
  // The target is found before any directory is created, and the link stores its id, so renaming
  // the target keeps the link while removing it leaves the link dangling.
  const Node* target = find(target_path);
  const auto parts = split_path(path);
  if (!target || parts.empty()) return 0;
  const std::uint64_t target_id = target->id;
  if (parts.size() > 1 && add_dir(path.substr(0, path.rfind('/'))) == 0) return 0;
  Node* parent = find_parent(parts);
  // An existing node of that name is never replaced.
  if (!parent || parent->children.count(std::string(parts.back()))) return 0;
  Node& link = create_child(*parent, std::string(parts.back()), NodeKind::link);
  link.link_target = target_id;
  return link.id;
}

void Tree::erase_subtree(std::uint64_t id) {
  const auto top = nodes_.find(id);
  if (top == nodes_.end()) return;
  // The root has no parent to unlink it from; every other node leaves its parent's map first.
  if (top->second.id != root_id_) nodes_.at(top->second.parent).children.erase(top->second.name);
  // Descendants are erased with an explicit stack; links are not followed, since a link node keeps
  // no children of its own. No change is reported here.
  std::vector<std::uint64_t> pending{id};
  while (!pending.empty()) {
    const auto it = nodes_.find(pending.back());
    pending.pop_back();
    for (const auto& [name, child] : it->second.children) pending.push_back(child);
    nodes_.erase(it);
  }
}

// Refuses only the root and absent paths; read-only levels are not checked and no change is
// reported.
bool Tree::remove(std::string_view path) {
  const Node* n = find(path);
  if (!n || n->id == root_id_) return false;
  erase_subtree(n->id);
  return true;
}

bool Tree::is_ancestor_or_self(std::uint64_t ancestor, std::uint64_t id) const {
  // Walks up parent ids and stops after the root.
  for (const Node* n = node(id); n; n = n->id == root_id_ ? nullptr : node(n->parent)) {
    if (n->id == ancestor) return true;
  }
  return false;
}

std::optional<std::string> Tree::mkdir(std::string_view path) {
  const auto parts = split_path(path);
  // An empty path names the root, so it is reported as existing.
  if (parts.empty()) return "Node already exists";
  Node* parent = find_parent(parts);
  if (!parent) return "Parent directory does not exist";
  if (parent->children.count(std::string(parts.back()))) return "Node already exists";
  // The read-only check applies to the resolved parent directory.
  if (is_read_only(*parent)) return "Permission denied: parent directory is read-only";
  Node& n = create_child(*parent, std::string(parts.back()), NodeKind::dir);
  changed(n.id);
  return std::nullopt;
}

std::optional<std::string> Tree::rmdir(std::string_view path) {
  const Node* n = find(path);
  if (!n) return std::string(no_such_node);
  if (n->id == root_id_) return "Permission denied: refusing to remove account_root";
  // The checks look at the node itself, not its link target, so a link here is "not a directory".
  if (!is_directory_kind(n->kind)) return "Node is not a directory";
  if (!n->children.empty()) return "Node is not empty";
  if (is_read_only(*n)) return "Permission denied: node is read-only";
  const std::uint64_t id = n->id, parent = n->parent;
  erase_subtree(id);
  // The parent is reported, since the removed node is gone.
  changed(parent);
  return std::nullopt;
}

std::optional<std::string> Tree::unlink(std::string_view path) {
  const Node* n = find(path);
  if (!n) return std::string(no_such_node);
  if (n->id == root_id_) return "Refusing to remove account_root";
  // Removes objects and links; for a link, only the link itself goes.
  if (is_directory_kind(n->kind)) return "Node is not a file";
  if (is_read_only(*n)) return "Permission denied: node is read-only";
  const std::uint64_t id = n->id, parent = n->parent;
  erase_subtree(id);
  changed(parent);
  return std::nullopt;
}

std::optional<std::string> Tree::rename(std::string_view src, std::string_view dst) {
  Node* from = find_mutable(src);
  if (!from) return "Source node does not exist or signer lacks permissions";
  if (from->id == root_id_) return "Permission denied: refusing to move account_root";
  if (is_read_only(*from)) return "Permission denied: node is read-only";
  const auto dst_parts = split_path(dst);
  // An empty destination names the root.
  if (dst_parts.empty()) return "Refusing to make node its own parent";
  // The destination's parent, looked up without requiring it to be a directory first, so an
  // object in that place gets its own message.
  const std::string dst_parent_path =
      dst_parts.size() == 1 ? std::string() : std::string(dst.substr(0, dst.rfind('/')));
  const Node* dst_parent_node = find(dst_parent_path);
  if (!dst_parent_node) return "Destination parent node does not exist or signer lacks permissions";
  const Node* dst_dir = final_target(*dst_parent_node);
  if (!dst_dir || !is_directory_kind(dst_dir->kind)) return "Refusing to parent node to an object node";
  // Example: moving a to a/b/c is refused, since the resolved destination a/b lies under a.
  if (is_ancestor_or_self(from->id, dst_dir->id)) return "Refusing to make node its own parent";
  if (is_read_only(*dst_dir)) return "Permission denied: destination is read-only";

  const std::string name(dst_parts.back());
  const auto existing = dst_dir->children.find(name);
  if (existing != dst_dir->children.end()) {
    // Renaming onto itself succeeds with no change reported.
    if (existing->second == from->id) return std::nullopt;  // renamed onto itself
    const Node& target = nodes_.at(existing->second);
    const bool src_dir = is_directory_kind(from->kind);
    // A directory may replace only an empty directory, and a non-directory only a non-directory.
    if (is_directory_kind(target.kind)) {
      if (!src_dir) return "Destination node is a directory but source node is not";
      if (!target.children.empty()) return "Destination node is not empty";
    } else if (src_dir) {
      return "Refusing to parent node to an object node";
    }
    if (is_read_only(target)) return "Permission denied: destination is read-only";
    // The replaced node and its subtree are erased before the move.
    erase_subtree(target.id);
  }
  // The old parent is the actual parent id; the new one is the resolved destination directory,
  // which for a link is its target.
  Node& old_parent = nodes_.at(from->parent);
  old_parent.children.erase(from->name);
  Node& new_parent = nodes_.at(dst_dir->id);
  from->name = name;
  from->parent = new_parent.id;
  new_parent.children[name] = from->id;
  // The old parent and the moved node are reported, not the new parent.
  changed(old_parent.id);
  changed(from->id);
  return std::nullopt;
}

}  // namespace vorn::emulator
