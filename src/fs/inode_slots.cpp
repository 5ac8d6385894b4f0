#include "fs/inode_slots.hpp"

#include <algorithm>
#include <bit>
#include <utility>

namespace vorn::fs {
namespace {

// A place keeps the low 32 bits of its inode number: the whole number for any mount that has
// met fewer than four billion paths.
std::uint32_t low_bits(Ino ino) { return static_cast<std::uint32_t>(ino); }

std::uint64_t place_for(Ino ino, std::size_t cell) {
  return (std::uint64_t{low_bits(ino)} << 32) | static_cast<std::uint64_t>(cell + 1);
}

}  // namespace

const NodeRecord* record_of(const NodeEntry& entry) {
  return std::visit(
      [](const auto& e) -> const NodeRecord* {
        if constexpr (std::is_same_v<std::decay_t<decltype(e)>, Missing>) {
          return nullptr;
        } else {
          return &e.info;
        }
      },
      entry);
}

std::optional<NodeInfo> info_of(const NodeEntry& entry) {
  const NodeRecord* record = record_of(entry);
  if (!record) return std::nullopt;
  return NodeInfo(*record);
}

// Fibonacci hashing of the low 32 bits: the top bits of the product index the table. Inode
// numbers are handed out one after another, so a home that followed the number would put them
// all in one run of places as long as the table is full, and every miss and every erase would
// walk that run; scattered, runs stay a few places long.
std::size_t InodeSlots::home_of(Place place) const {
  if (index_bits_ == 0) return 0;
  const auto bits = static_cast<std::uint32_t>(place >> 32);
  return static_cast<std::size_t>((bits * std::uint32_t{0x9E3779B9U}) >> (32 - index_bits_));
}

std::optional<std::size_t> InodeSlots::place_of(Ino ino) const {
  if (index_.empty() || ino == kFreeCell) return std::nullopt;
  const std::uint64_t bits = std::uint64_t{low_bits(ino)} << 32;
  const std::size_t mask = index_.size() - 1;
  for (std::size_t at = home_of(bits);; at = (at + 1) & mask) {
    const Place place = index_[at];
    if (place == 0) return std::nullopt;
    // The cell is read only for a place of the same low bits: the one a lookup reads anyway.
    if ((place & ~Place{0xFFFFFFFFU}) == bits && cells_[cell_of(place)].ino == ino) return at;
  }
}

const NodeEntry* InodeSlots::find(Ino ino) const {
  auto place = place_of(ino);
  return place ? &cells_[cell_of(index_[*place])].entry : nullptr;
}

void InodeSlots::insert_or_assign(Ino ino, NodeEntry entry) {
  ++version_;
  if (auto place = place_of(ino)) {
    NodeEntry& slot = cells_[cell_of(index_[*place])].entry;
    const auto before = shown_node_id(slot);
    slot = std::move(entry);
    node_ids_.moved(ino, before, shown_node_id(slot));
    return;
  }
  // At most three quarters full, so that a miss ends after a few places.
  if ((size_ + 1) * 4 > index_.size() * 3) grow();
  std::size_t cell;
  if (!free_cells_.empty()) {
    cell = free_cells_.back();
    free_cells_.pop_back();
    cells_[cell].entry = std::move(entry);
  } else {
    cell = cells_.size();
    cells_.push_back(Slot{kFreeCell, std::move(entry)});
  }
  cells_[cell].ino = ino;
  node_ids_.moved(ino, std::nullopt, shown_node_id(cells_[cell].entry));
  const Place place = place_for(ino, cell);
  const std::size_t mask = index_.size() - 1;
  std::size_t at = home_of(place);
  while (index_[at] != 0) at = (at + 1) & mask;
  index_[at] = place;
  ++size_;
}

bool InodeSlots::erase(Ino ino) {
  ++version_;
  auto found = place_of(ino);
  if (!found) return false;
  const std::size_t cell = cell_of(index_[*found]);
  node_ids_.moved(ino, shown_node_id(cells_[cell].entry), std::nullopt);
  cells_[cell].ino = kFreeCell;
  cells_[cell].entry = Missing{};
  free_cells_.push_back(static_cast<std::uint32_t>(cell));
  --size_;

  // Close the gap: move back each later place of the run whose home is not past the gap.
  const std::size_t mask = index_.size() - 1;
  std::size_t gap = *found;
  index_[gap] = 0;
  for (std::size_t at = (gap + 1) & mask; index_[at] != 0; at = (at + 1) & mask) {
    const std::size_t home = home_of(index_[at]);
    const bool home_after_gap = gap <= at ? (home > gap && home <= at) : (home > gap || home <= at);
    if (home_after_gap) continue;
    index_[gap] = index_[at];
    index_[at] = 0;
    gap = at;
  }
  return true;
}

void InodeSlots::clear() {
  ++version_;
  // Given back, not kept: the slots are refilled one listing at a time.
  cells_.clear();
  std::vector<std::uint32_t>().swap(free_cells_);
  decltype(index_)().swap(index_);
  index_bits_ = 0;
  size_ = 0;
  node_ids_.clear();
}

void InodeSlots::reserve(std::size_t more) {
  const std::size_t places = std::bit_ceil(std::max<std::size_t>(16, (size_ + more) + (size_ + more) / 3 + 1));
  if (places > index_.size()) rebuild(places);
  node_ids_.reserve(more);
}

void InodeSlots::grow() { rebuild(std::max<std::size_t>(16, index_.size() * 2)); }

void InodeSlots::rebuild(std::size_t places) {
  auto old = std::exchange(index_, decltype(index_)(places, 0));
  index_bits_ = std::countr_zero(index_.size());
  const std::size_t mask = index_.size() - 1;
  for (const Place place : old) {
    if (place == 0) continue;
    std::size_t at = home_of(place);
    while (index_[at] != 0) at = (at + 1) & mask;
    index_[at] = place;
  }
}

}  // namespace vorn::fs
