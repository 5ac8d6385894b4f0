#include "fs/node_id_index.hpp"

namespace vorn::fs {

void NodeIdIndex::moved(Ino ino, ShownId before, ShownId after) {
  if (before == after) return;
  if (before) {
    auto [first, last] = inos_.equal_range(*before);
    for (auto it = first; it != last; ++it) {
      if (it->second == ino) {
        inos_.erase(it);
        break;
      }
    }
  }
  if (after) inos_.emplace(*after, ino);
}

}  // namespace vorn::fs
