// The inode slots of the node table: what is known of the node behind each inode number.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <iterator>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "base/block_vector.hpp"
#include "fs/child_map.hpp"
#include "fs/node_attr.hpp"
#include "fs/node_id_index.hpp"
#include "fs/node_record.hpp"

namespace vorn::fs {

struct StaleDir {  // a directory whose children are not known
  NodeRecord info;
};
struct Dir {  // a listed directory
  ChildMap children;
  NodeRecord info;
};
struct File {
  NodeRecord info;
};
struct Missing {};  // the path does not exist remotely

using NodeEntry = std::variant<StaleDir, Dir, File, Missing>;

// The record of a slot, or null for `Missing`.
const NodeRecord* record_of(const NodeEntry& entry);
// The NodeInfo of a slot (a copy), or nothing for `Missing`.
std::optional<NodeInfo> info_of(const NodeEntry& entry);
inline bool is_directory(const NodeEntry& e) { return std::holds_alternative<Dir>(e) || std::holds_alternative<StaleDir>(e); }

// The node id a slot shows, or nothing for `Missing`.
inline NodeIdIndex::ShownId shown_node_id(const NodeEntry& entry) {
  const NodeRecord* record = record_of(entry);
  return record ? NodeIdIndex::ShownId(record->node_id()) : std::nullopt;
}

// Inode number -> slot. Every change goes through this class so that `version()` and the node
// id index move with it: a directory listing that saw version v knows that nothing it depends
// on changed while the version is still v (the cursor of a directory handle relies on it to
// resume without a scan), and `node_ids()` always shows exactly what the slots show.
//
// Slots live in cells that never move (a pointer to a slot stays valid until that slot is
// erased), found through an open-addressed table of cell numbers; an erased slot's cell is
// reused. Each place of the table also holds the inode number's low 32 bits, so a lookup reads
// no cell but the one it finds. A million slots cost their records and about 24 bytes each
// beside.
class InodeSlots {
 public:
  struct Slot {
    Ino ino = kFreeCell;
    NodeEntry entry;
  };

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Slot;
    using difference_type = std::ptrdiff_t;
    using pointer = const Slot*;
    using reference = const Slot&;

    const_iterator() = default;
    reference operator*() const { return (*cells_)[at_]; }
    pointer operator->() const { return &(*cells_)[at_]; }
    const_iterator& operator++() {
      ++at_;
      skip_free();
      return *this;
    }
    const_iterator operator++(int) {
      auto was = *this;
      ++*this;
      return was;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.at_ == b.at_; }

   private:
    friend class InodeSlots;
    const_iterator(const BlockVector<Slot>* cells, std::size_t at) : cells_(cells), at_(at) { skip_free(); }
    void skip_free() {
      while (at_ < cells_->size() && (*cells_)[at_].ino == kFreeCell) ++at_;
    }
    const BlockVector<Slot>* cells_ = nullptr;
    std::size_t at_ = 0;
  };

  const NodeEntry* find(Ino ino) const;
  // Changes the slot of `ino` in place through `change(NodeEntry&)`, which must not keep the
  // reference. False (and nothing called) when there is no slot.
  template <class F>
  bool modify(Ino ino, F&& change);
  void insert_or_assign(Ino ino, NodeEntry entry);
  bool erase(Ino ino);
  // Room for `more` slots beyond those held: a listing adds its children without the table
  // growing (and moving every place) under it.
  void reserve(std::size_t more);
  void clear();

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const_iterator begin() const { return const_iterator(&cells_, 0); }
  const_iterator end() const { return const_iterator(&cells_, cells_.size()); }
  std::uint64_t version() const { return version_; }
  const NodeIdIndex& node_ids() const { return node_ids_; }

 private:
  // No inode is numbered 0 (the kernel reserves it), so it marks a free cell.
  static constexpr Ino kFreeCell = 0;
  // A place of `index_`: the inode number's low 32 bits in the high half, its cell number + 1
  // in the low half; 0 is an empty place.
  using Place = std::uint64_t;

  std::optional<std::size_t> place_of(Ino ino) const;
  static std::size_t cell_of(Place place) { return static_cast<std::size_t>(place & 0xFFFFFFFFU) - 1; }
  std::size_t home_of(Place place) const;
  void grow();
  void rebuild(std::size_t places);

  BlockVector<Slot> cells_;
  std::vector<std::uint32_t> free_cells_;
  std::vector<Place> index_;  // open addressing with linear probing; a power of two long
  int index_bits_ = 0;        // log2 of its length
  std::size_t size_ = 0;
  NodeIdIndex node_ids_;
  std::uint64_t version_ = 0;
};

template <class F>
bool InodeSlots::modify(Ino ino, F&& change) {
  auto place = place_of(ino);
  if (!place) return false;
  ++version_;
  NodeEntry& entry = cells_[cell_of(index_[*place])].entry;
  const auto before = shown_node_id(entry);
  std::forward<F>(change)(entry);
  node_ids_.moved(ino, before, shown_node_id(entry));
  return true;
}

}  // namespace vorn::fs
