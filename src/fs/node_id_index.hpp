// Remote node id -> the inodes whose slots show that node, kept beside the inode slots so
// that a remote change finds its cached paths in time proportional to what it finds, not to
// the number of cached nodes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <vector>

#include "fs/node_attr.hpp"

namespace vorn::fs {

class NodeIdIndex {
  // One pair of the table; `ino` 0 (no inode has it) marks an empty cell.
  struct Pair {
    std::uint64_t node_id = 0;
    Ino ino = 0;
  };
  using Cells = std::vector<Pair>;

 public:
  // A node id shown by a slot, or nothing (a negative slot, or no slot).
  using ShownId = std::optional<std::uint64_t>;

  // The inodes of one node id: the pairs of its probe run that carry it.
  class InoRange {
   public:
    class iterator {
     public:
      using value_type = Ino;
      using difference_type = std::ptrdiff_t;

      iterator() = default;
      Ino operator*() const { return (*cells_)[at_].ino; }
      iterator& operator++() {
        step();
        settle();
        return *this;
      }
      void operator++(int) { ++*this; }
      friend bool operator==(const iterator& it, std::default_sentinel_t) { return it.cells_ == nullptr; }

     private:
      friend class InoRange;
      iterator(const Cells* cells, std::size_t at, std::uint64_t node_id) : cells_(cells), at_(at), node_id_(node_id) {
        settle();
      }
      void step() { at_ = (at_ + 1) & (cells_->size() - 1); }
      // On to the next pair of the node id; the end at an empty cell.
      void settle() {
        while ((*cells_)[at_].ino != 0 && (*cells_)[at_].node_id != node_id_) step();
        if ((*cells_)[at_].ino == 0) cells_ = nullptr;
      }

      const Cells* cells_ = nullptr;
      std::size_t at_ = 0;
      std::uint64_t node_id_ = 0;
    };

    iterator begin() const { return cells_->empty() ? iterator() : iterator(cells_, home_, node_id_); }
    std::default_sentinel_t end() const { return {}; }

   private:
    friend class NodeIdIndex;
    InoRange(const Cells* cells, std::size_t home, std::uint64_t node_id)
        : cells_(cells), home_(home), node_id_(node_id) {}
    const Cells* cells_;
    std::size_t home_;
    std::uint64_t node_id_;
  };

  // Records that the slot of `ino` went from showing `before` to showing `after`.
  void moved(Ino ino, ShownId before, ShownId after);
  // Room for `more` pairs beyond those held, so that a listing adds its children without the
  // table growing under it.
  void reserve(std::size_t more);
  void clear();

  // The inodes that show `node_id`, in no particular order.
  InoRange inos_of(std::uint64_t node_id) const { return InoRange(&cells_, home_of(node_id), node_id); }
  std::size_t size() const { return used_; }

 private:
  // A multimap of pairs by open addressing with linear probing: no allocation per pair, and a
  // node shown under several paths has its pairs in one run.
  std::size_t home_of(std::uint64_t node_id) const;
  void insert(Pair pair);
  void erase(std::uint64_t node_id, Ino ino);
  void rebuild(std::size_t cells);

  Cells cells_;  // a power of two long, at most three quarters used
  std::size_t used_ = 0;
};

}  // namespace vorn::fs
