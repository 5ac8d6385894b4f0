// Consistency rules of a node table that every sequence of operations must keep.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "fs/node_table.hpp"

namespace vorn::fs::testing {

// Each listed child name maps to the inode whose path is the parent's path joined with the
// name, inode numbers in slots all have paths, and the node id index holds exactly one entry
// per slot that shows a node. Returns the broken rules, empty when none.
inline std::vector<std::string> table_violations(const NodeTable& table) {
  std::vector<std::string> broken;
  std::size_t shown = 0;
  for (const auto& [ino, entry] : table.slots) {
    if (const NodeRecord* record = record_of(entry)) {
      ++shown;
      const auto inos = table.slots.node_ids().inos_of(record->node_id());
      const auto listed = std::ranges::count(inos, ino);
      if (listed != 1) {
        broken.push_back("node id index lists inode " + std::to_string(ino) + " of node " +
                         std::to_string(record->node_id()) + " " + std::to_string(listed) + " times");
      }
    }
    const auto path = table.paths.path_of(ino);
    if (!path) {
      broken.push_back("slot without path: " + std::to_string(ino));
      continue;
    }
    if (table.paths.ino_of(*path) != ino) broken.push_back("path map not one-to-one at " + *path);
    if (const auto* dir = std::get_if<Dir>(&entry)) {
      for (const auto& [name, child] : dir->children) {
        const auto child_path_bound = table.paths.path_of(child);
        const std::string expected = child_path(*path, name);
        if (!child_path_bound || *child_path_bound != expected) {
          broken.push_back("child " + std::string(name) + " of " + *path + " bound to " +
                           (child_path_bound ? *child_path_bound : std::string("nothing")));
        }
        if (table.paths.ino_of(expected) != child) broken.push_back("path of child " + expected + " not mapped back");
      }
    }
  }
  if (table.slots.node_ids().size() != shown) {
    broken.push_back("node id index holds " + std::to_string(table.slots.node_ids().size()) + " entries for " +
                     std::to_string(shown) + " slots that show a node");
  }
  return broken;
}

}  // namespace vorn::fs::testing
