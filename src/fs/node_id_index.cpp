/*
 * Keeps a multimap from remote node id to inode numbers in one flat vector with linear probing.
 * moved is the only public way to change the pairs. Insertion doubles the table before it would
 * pass three quarters full. Erase closes its gap by shifting pairs back instead of leaving
 * markers, so lookups and the range iterator may stop at the first empty cell.
 */
#include "fs/node_id_index.hpp"

#include <algorithm>
#include <bit>
#include <utility>

namespace vorn::fs {

namespace {

constexpr std::uint64_t kFibonacci = 0x9E3779B97F4A7C15ULL;
constexpr std::size_t kFewestCells = 16;

// Cells for `pairs` at most three quarters full.
std::size_t cells_for(std::size_t pairs) { return std::bit_ceil(std::max(kFewestCells, pairs + pairs / 3 + 1)); }

}  // namespace

std::size_t NodeIdIndex::home_of(std::uint64_t node_id) const {
  // Only an empty table reaches this, and indexing it is never done; with 16 cells the shift is
  // 60, keeping the top 4 bits.
  if (cells_.size() < 2) return 0;
  // Fibonacci hashing: the top bits of the product index a power-of-two table.
  return static_cast<std::size_t>((node_id * kFibonacci) >> (64 - std::countr_zero(cells_.size())));
}

void NodeIdIndex::moved(Ino ino, ShownId before, ShownId after) {
  if (before == after) return;
  if (before) erase(*before, ino);
  if (after) insert(Pair{*after, ino});
}

void NodeIdIndex::reserve(std::size_t more) {
  if (cells_for(used_ + more) > cells_.size()) rebuild(cells_for(used_ + more));
}

void NodeIdIndex::clear() {
  Cells().swap(cells_);
  used_ = 0;
}

void NodeIdIndex::insert(Pair pair) {
  // With 16 cells the twelfth pair fits ((11+1)*4 = 48, not above 48), while the thirteenth
  // doubles the table to 32. An empty table grows to 16.
  if ((used_ + 1) * 4 > cells_.size() * 3) rebuild(std::max(kFewestCells, cells_.size() * 2));
  const std::size_t mask = cells_.size() - 1;
  std::size_t at = home_of(pair.node_id);
  while (cells_[at].ino != 0) at = (at + 1) & mask;
  cells_[at] = pair;
  ++used_;
}

void NodeIdIndex::erase(std::uint64_t node_id, Ino ino) {
  if (cells_.empty()) return;
  const std::size_t mask = cells_.size() - 1;
  std::size_t gap = home_of(node_id);
  while (cells_[gap].ino != 0 && !(cells_[gap].node_id == node_id && cells_[gap].ino == ino)) gap = (gap + 1) & mask;
  if (cells_[gap].ino == 0) return;
  --used_;
  // Close the gap: move back each later pair of the run whose home is not past the gap.
  cells_[gap] = Pair{};
  for (std::size_t at = (gap + 1) & mask; cells_[at].ino != 0; at = (at + 1) & mask) {
    const std::size_t home = home_of(cells_[at].node_id);
    // For example, with 16 cells, a gap at 3 and a pair at 5 whose home is 4, the pair stays
    // because 4 lies in (3,5]. A home of 2 or 3 moves it into the gap. The second branch covers a
    // run that wrapped past the end.
    const bool home_after_gap = gap <= at ? (home > gap && home <= at) : (home > gap || home <= at);
    if (home_after_gap) continue;
    cells_[gap] = cells_[at];
    cells_[at] = Pair{};
    gap = at;
  }
}

void NodeIdIndex::rebuild(std::size_t cells) {
  // The rehash leaves used_ as it was, since the count of pairs does not change.
  Cells old = std::exchange(cells_, Cells(cells));
  const std::size_t mask = cells_.size() - 1;
  for (const Pair& pair : old) {
    if (pair.ino == 0) continue;
    std::size_t at = home_of(pair.node_id);
    while (cells_[at].ino != 0) at = (at + 1) & mask;
    cells_[at] = pair;
  }
}

}  // namespace vorn::fs
