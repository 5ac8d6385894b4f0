// Remote node id -> the inodes whose slots show that node, kept beside the inode slots so
// that a remote change finds its cached paths in time proportional to what it finds, not to
// the number of cached nodes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ranges>
#include <unordered_map>

#include "fs/node_attr.hpp"

namespace vorn::fs {

class NodeIdIndex {
 public:
  // A node id shown by a slot, or nothing (a negative slot, or no slot).
  using ShownId = std::optional<std::uint64_t>;

  // Records that the slot of `ino` went from showing `before` to showing `after`.
  void moved(Ino ino, ShownId before, ShownId after);
  void clear() { inos_.clear(); }

  // The inodes that show `node_id`, in no particular order.
  auto inos_of(std::uint64_t node_id) const {
    auto [first, last] = inos_.equal_range(node_id);
    return std::ranges::subrange(first, last) | std::views::values;
  }
  std::size_t size() const { return inos_.size(); }

 private:
  // A multimap: one node may be shown under several paths. With a plain integer hash the
  // entries cache no hash code, so each costs one small node and one bucket.
  std::unordered_multimap<std::uint64_t, Ino> inos_;
};

}  // namespace vorn::fs
