// Where the directories that our own renames moved stand now. The kernel drops its entries of
// a moved name only after the rename's reply, so for a moment it may still look names up under
// the moved directory's old inode, whose number the rename retired. Most calls are looked up
// again when that lookup answers ESTALE, but a creation (mkdir, mknod) is not: the lookup must
// find the name where the directory went. Only the latest moves are kept, which covers that
// moment; our later renames and removals keep the places true.
//
// A node below a moved directory is found at the same relative path below its place, unless a
// later change of ours took a directory on that path away (removed it, moved it on, put another
// in its place): the path then leads elsewhere, and the node is no longer known to be anywhere.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fs/node_attr.hpp"

namespace vorn::fs {

class MovedDirectories {
 public:
  static constexpr std::size_t kCapacity = 256;
  // Paths taken away below the places, all places together; past it the oldest places go.
  static constexpr std::size_t kCutCapacity = 1024;

  // Directory `ino`, whose number our rename retired, now stands at `path`.
  void moved(Ino ino, std::string path);
  // Our rename took `from`, and all below it, to `to`: what stood at or below `to` is gone (the
  // rename replaced it), and places at or below `from` follow the move. `directory`: what moved
  // may be a directory.
  void renamed(std::string_view from, std::string_view to, bool directory);
  // Our removal of `path` (a directory, or a file): places at or below it are gone.
  void removed(std::string_view path, bool directory);
  std::optional<std::string> place_of(Ino ino) const { return find(ino).path; }

  struct Whereabouts {
    bool on_record = false;           // a move of that directory is on record
    std::optional<std::string> path;  // where the node stands; none: taken away since
  };
  // The node that stood at `below` ("" or "/name/...") under directory `ino` when our rename
  // moved that directory.
  Whereabouts find(Ino ino, std::string_view below = {}) const;

 private:
  struct Place {
    Ino ino;
    std::string path;
    // Paths below `path`, relative to it, that our changes took away since the move.
    std::vector<std::string> cuts;
  };
  // Notes that the directory at `path` is no longer what stood there at the moves on record.
  void taken_away(std::string_view path);
  void drop_front();

  std::deque<Place> places_;  // oldest first
  std::size_t cuts_ = 0;
};

}  // namespace vorn::fs
