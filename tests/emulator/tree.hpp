// The emulated workspace: an in-memory tree of nodes for one account, with versioned object
// bodies, and the namespace changes the GraphQL service applies (answered with the service's
// own error messages). Not thread-safe: the emulator guards it with its lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "emulator/sparse_bytes.hpp"

namespace vorn::emulator {

enum class NodeKind { dir, account_root, mount, link, mount_gcp, mount_azure, obj };

// The wire name of a kind ("dir", "obj", ...).
std::string_view kind_name(NodeKind kind);
// Every kind but obj and link lists children.
bool is_directory_kind(NodeKind kind);

// The immutable content of one object version: explicit bytes or a generated body.
// Copies share the bytes, so a signed URL can keep the version it was issued for.
class Body {
 public:
  Body();  // empty
  static Body bytes(std::string content);
  static Body generated(std::uint64_t size, std::uint64_t seed);
  // Large uploaded bodies: bytes kept without their zero blocks.
  static Body sparse(SparseBytes content);

  std::uint64_t size() const { return size_; }
  // Copies bytes [offset, offset + out.size()); the range must lie within the body.
  void read(std::uint64_t offset, std::span<char> out) const;
  // The whole body (for small bodies in tests).
  std::string read_all() const;
  // The bytes of a sparse body (nullptr for the other kinds).
  const SparseBytes* sparse_bytes() const { return sparse_.get(); }

 private:
  std::shared_ptr<const std::string> bytes_;
  std::uint64_t size_ = 0;
  std::optional<std::uint64_t> seed_;
  std::shared_ptr<const SparseBytes> sparse_;
};

struct Node {
  std::uint64_t id = 0;
  std::string name;
  NodeKind kind = NodeKind::dir;
  // Written as given: nullopt writes null, which the client must accept.
  std::optional<bool> removed = false;
  std::optional<bool> pending = false;
  // "read_only", "append_only" or "none"; absent from the record when unset. A read_only node
  // refuses namespace changes and uploads with a permission error.
  std::optional<std::string> access_level;

  // Objects.
  Body body;
  std::optional<std::string> content_type;
  std::string version_id;
  std::string access_time, modify_time, birth_time;
  // Tests may drop the whole object metadata (written as null).
  bool omit_object_meta = false;

  // Links: the node this link stands for (which may itself be a link).
  std::uint64_t link_target = 0;

  std::uint64_t parent = 0;
  std::map<std::string, std::uint64_t> children;
};

class Tree {
 public:
  explicit Tree(std::uint64_t account_id);

  std::uint64_t account_id() const { return account_id_; }
  const Node& root() const;

  // Paths are "/a/b" or "a/b"; empty components are ignored; "" and "/" name the root.
  // Links met before the last component are followed to their final target.
  const Node* find(std::string_view path) const;
  Node* find_mutable(std::string_view path);
  const Node* node(std::uint64_t id) const;
  // Follows links to the node they finally stand for.
  const Node* final_target(const Node& node) const;
  std::string path_of(std::uint64_t id) const;
  std::vector<const Node*> children_of(const Node& node) const;  // by name

  // Seeding. Missing parents are created as directories. Each returns the node id, or 0 when a
  // component in the way is not a directory.
  std::uint64_t add_dir(std::string_view path, NodeKind kind = NodeKind::dir);
  // Creates the object, or gives an existing one a new version.
  std::uint64_t add_file(std::string_view path, std::string bytes,
                         std::string content_type = "application/octet-stream");
  std::uint64_t add_generated_file(std::string_view path, std::uint64_t size, std::uint64_t seed);
  std::uint64_t add_link(std::string_view path, std::string_view target_path);
  // Removes the node and everything below it; false when absent or the root.
  bool remove(std::string_view path);

  // Stores a new version of the object at `path` (the parent must exist): the upload path.
  // Returns the node id, or 0 when the parent is missing or `path` names a directory.
  std::uint64_t put_object(std::string_view path, Body body, std::string content_type,
                           std::string version_id);
  std::string new_version_id();

  // Namespace changes as the GraphQL service performs them: nullopt on success, otherwise the
  // service's error message.
  std::optional<std::string> mkdir(std::string_view path);
  std::optional<std::string> rmdir(std::string_view path);
  std::optional<std::string> unlink(std::string_view path);
  std::optional<std::string> rename(std::string_view src, std::string_view dst);

  // The time text stamped on new versions; tests may fix it.
  void set_clock(std::function<std::string()> now) { now_ = std::move(now); }

  // Called with the node id after every change made through the service (uploads and
  // mutations); the change subscription hooks in here.
  void set_change_listener(std::function<void(std::uint64_t)> listener) {
    on_change_ = std::move(listener);
  }

 private:
  Node* find_parent(const std::vector<std::string_view>& parts);
  Node& create_child(Node& parent, std::string name, NodeKind kind);
  void erase_subtree(std::uint64_t id);
  bool is_ancestor_or_self(std::uint64_t ancestor, std::uint64_t id) const;
  void changed(std::uint64_t id) {
    if (on_change_) on_change_(id);
  }

  std::uint64_t account_id_;
  std::uint64_t root_id_;
  std::uint64_t next_id_ = 100;
  std::uint64_t next_version_ = 1;
  std::unordered_map<std::uint64_t, Node> nodes_;
  std::function<std::string()> now_;
  std::function<void(std::uint64_t)> on_change_;
};

// "/a//b/" -> {"a", "b"}.
std::vector<std::string_view> split_path(std::string_view path);

}  // namespace vorn::emulator
