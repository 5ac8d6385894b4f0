// Path <-> inode number, one-to-one, for every path the mount has met. A path keeps its number
// for the life of the process, also after its slot is gone, until our own unlink, rmdir or
// rename takes the node away from it: the kernel may still hold that inode open (a file being
// written under its new name, or unlinked), so the number is retired with the node and the
// path gets a new one when it is met again. Two files never share one kernel inode.
//
// A long-running mount meets millions of paths, so each entry is small: a path whose parent
// path is bound is kept as the parent's entry and its last name, with the names packed in
// chunks that are never freed (nothing is ever removed); any other path is kept whole. A path
// is found through an open-addressed table of entry numbers. The mount binds inode numbers in
// the order it hands them out, so entry n holds inode n + 1 and neither the number nor a table
// by number is stored; pairs bound out of that order are kept in a small map beside.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/block_vector.hpp"
#include "fs/node_attr.hpp"

namespace vorn::fs {

class PathMap {
 public:
  PathMap() = default;
  PathMap(PathMap&&) = default;
  PathMap& operator=(PathMap&&) = default;

  std::optional<Ino> ino_of(std::string_view path) const;
  // The path of `ino`, or nothing when the inode has no path.
  std::optional<std::string> path_of(Ino ino) const;
  // The path of `ino`, or the path it had before it was retired: where its node last stood.
  std::optional<std::string> last_path_of(Ino ino) const;
  // Binds a new pair; a path or inode that is already bound stays as it is (returns false).
  bool bind(std::string_view path, Ino ino);
  // Why a pair is retired: its own node ended there (removed, moved away, replaced), or the node
  // went along with a directory above it that was moved or removed.
  enum class Retirement { own, along };
  // Unbinds `path` from its number for good: the number keeps no path, and the path is free to
  // be bound to a new number. The paths bound below it go with it. Gives the retired number, or
  // nothing when the path was unbound.
  std::optional<Ino> retire(std::string_view path, Retirement why = Retirement::own);
  // True for a number whose path (or a path above it) was retired.
  bool is_retired(Ino ino) const;
  // The kind of node a number was last shown for. The kernel keeps one type per inode for as
  // long as it holds the inode, whether the cache still shows the node or not, so this outlives
  // the number's slot.
  enum class Shown : std::uint8_t { unknown, file, directory };
  void note_shown(Ino ino, Shown kind);
  Shown shown_as(Ino ino) const;
  struct Link {
    Ino ino;
    std::size_t length;  // of its path: the part of the descendant's `last_path_of` that names it
    bool retired_own;    // retire() took this pair for its own node's end
    bool operator==(const Link&) const = default;
  };
  // `ino` and the numbers of the directories above it as its path was bound (the root left
  // out), nearest first.
  std::vector<Link> lineage(Ino ino) const;
  // Room for `more` pairs beyond those held, so that a listing binds its children without the
  // lookup tables growing under it.
  void reserve(std::size_t more);
  std::size_t size() const { return entries_.size(); }

 private:
  using Index = std::uint32_t;
  static constexpr Index kWhole = ~Index{0};  // `Entry::parent` of a path kept whole

  struct Entry {
    Index parent = kWhole;     // the parent path's entry, or kWhole
    std::uint32_t chunk = 0;   // where the name (or the whole path) lies in `chunks_`
    std::uint32_t offset = 0;
    std::uint32_t length : 28 = 0;
    std::uint32_t shown : 2 = 0;  // a Shown
    // retire() took this pair. The entry stays (a child entry may name it as its parent, whose
    // text is still right) but no longer answers for its path or number.
    std::uint32_t retired : 1 = 0;
    std::uint32_t retired_own : 1 = 0;  // for Retirement::own
    std::uint32_t hash = 0;    // of the whole path
  };

  // Open addressing with linear probing over entry numbers + 1 (0: empty). Only retired entries
  // are removed, when their path is bound anew.
  struct Table {
    std::vector<Index> cells;
    std::size_t used = 0;
  };

  std::string_view text(const Entry& entry) const;
  std::string path_at(Index entry) const;
  std::optional<Index> find_path(std::string_view path, std::uint32_t hash) const;
  // A live entry of `ino` (find_ino) or any entry, retired ones included (find_any_ino).
  std::optional<Index> find_ino(Ino ino) const;
  std::optional<Index> find_any_ino(Ino ino) const;
  // Whether retire() took this pair or the pair of a directory above it: a path below a moved
  // or removed directory no longer names the node it was bound for, listed there or not.
  bool retired(Index entry) const;
  Ino ino_at(Index entry) const;
  bool path_is(Index entry, std::string_view path) const;
  // Copies `text` into the chunks and notes in `entry` where it went.
  void store(std::string_view text, Entry& entry);
  void insert(std::uint32_t hash, Index entry);
  // Removes the retired entries of `hash` from the lookup table: a name that is retired and
  // made again over and over would otherwise lengthen the run that every lookup of it walks.
  void drop_retired(std::uint32_t hash);
  void erase_cell(std::size_t cell);
  void grow();
  void rebuild(std::size_t cells);

  BlockVector<Entry> entries_;
  std::vector<std::unique_ptr<char[]>> chunks_;
  std::size_t chunk_size_ = 0;
  std::size_t chunk_used_ = 0;
  Table by_path_;
  // Pairs whose inode number is not their entry number + 1, both ways.
  std::unordered_map<Index, Ino> unordered_inos_;
  std::unordered_map<Ino, Index> unordered_entries_;
};

}  // namespace vorn::fs
