// Where the directories that our own renames moved stand now. The kernel drops its entries of
// a moved name only after the rename's reply, so for a moment it may still look names up under
// the moved directory's old inode, whose number the rename retired. Most calls are looked up
// again when that lookup answers ESTALE, but a creation (mkdir, mknod) is not: the lookup must
// find the name where the directory went. Only the latest moves are kept, which covers that
// moment; our later renames and removals keep the places true.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "fs/node_attr.hpp"

namespace vorn::fs {

class MovedDirectories {
 public:
  static constexpr std::size_t kCapacity = 256;

  // Directory `ino`, whose number our rename retired, now stands at `path`.
  void moved(Ino ino, std::string path);
  // Our rename took `from`, and all below it, to `to`: what stood at or below `to` is gone (the
  // rename replaced it), and places at or below `from` follow the move.
  void renamed(std::string_view from, std::string_view to);
  // Our removal of `path`: places at or below it are gone.
  void removed(std::string_view path);
  std::optional<std::string> place_of(Ino ino) const;

 private:
  std::deque<std::pair<Ino, std::string>> places_;  // oldest first
};

}  // namespace vorn::fs
