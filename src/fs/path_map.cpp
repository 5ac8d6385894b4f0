/*
 * Maps paths to inode numbers and back, keeping each path either whole or as its parent's entry
 * plus its last name, with the text copied into chunks by `store`. `bind` looks up the parent's
 * live entry, stores the name, appends the `Entry`, records an out-of-order inode in the two side
 * maps, and then puts the entry number into the linear-probing table `by_path_`. A lookup by path
 * hashes the whole path, probes the table and checks each candidate by walking up its parent chain
 * (`path_is`). A lookup by inode first tries entry `ino - 1` and then the side map. `retire` only
 * sets a flag: `retired()` walks the ancestors, so retiring a directory hides every path bound
 * beneath it.
 */
#include "fs/path_map.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>

namespace vorn::fs {
namespace {

// Multiplier for the Fibonacci hashing in `slot_of`.
constexpr std::uint64_t kFibonacci = 0x9E3779B97F4A7C15ULL;
// Name chunks start small (most tables in tests hold a handful of paths) and double up to this.
constexpr std::size_t kFirstChunk = 1024;
// Chunk sizes double up to this cap, but `store` still gives a longer name a chunk of exactly its
// own length.
constexpr std::size_t kLargestChunk = 256 * 1024;

// Folds the upper half of the `std::hash` value into the lower half before cutting it to the 32
// bits that `Entry::hash` keeps.
std::uint32_t hash_path(std::string_view path) {
  const std::size_t h = std::hash<std::string_view>{}(path);
  return static_cast<std::uint32_t>(h ^ (h >> 32));
}

// Every table size is a power of two (16, then doubled, or `bit_ceil` in `reserve`), so
// `countr_zero` gives its log2. For example, 16 cells give 4 bits, so the slot is the top 4 bits
// of the product.
template <class Cells>
std::size_t slot_of(std::uint64_t key, const Cells& cells) {
  // Fibonacci hashing: the top bits of the product index a power-of-two table.
  const int bits = std::countr_zero(cells.size());
  // A one-cell table gives 0 bits, where a shift by 64 would be undefined, so slot 0 is returned
  // directly.
  return bits == 0 ? 0 : static_cast<std::size_t>((key * kFibonacci) >> (64 - bits));
}

}  // namespace

std::string_view PathMap::text(const Entry& entry) const {
  // An empty text was given no chunk by `store`, so `chunks_` must not be indexed for it;
  // `chunks_` may even be empty.
  if (entry.length == 0) return {};
  return std::string_view(chunks_[entry.chunk].get() + entry.offset, entry.length);
}

std::optional<Ino> PathMap::ino_of(std::string_view path) const {
  // `find_path` skips retired entries, so a retired path yields nothing here.
  auto found = find_path(path, hash_path(path));
  if (!found) return std::nullopt;
  return ino_at(*found);
}

Ino PathMap::ino_at(Index entry) const {
  // Checks for emptiness first, so the common case, where every pair was bound in order, never
  // hashes.
  if (!unordered_inos_.empty()) {
    if (auto found = unordered_inos_.find(entry); found != unordered_inos_.end()) return found->second;
  }
  // Entry 0 holds inode 1, entry 1 holds inode 2, and so on.
  return Ino{entry} + 1;
}

std::optional<std::string> PathMap::path_of(Ino ino) const {
  // Live entries only; `last_path_of` uses `find_any_ino` so that a retired number still yields
  // its old text.
  auto found = find_ino(ino);
  if (!found) return std::nullopt;
  return path_at(*found);
}

std::optional<std::string> PathMap::last_path_of(Ino ino) const {
  auto found = find_any_ino(ino);
  if (!found) return std::nullopt;
  return path_at(*found);
}

// Example: entries "/" (whole), "a" under it and "b" under "a". Found at "b", the first walk
// counts 2 + 2 = 4 and stops at "/", which adds 0 because it is under the root. The second walk
// writes "b" at 3, '/' at 2, "a" at 1 and '/' at 0, giving "/a/b". With a whole top "/srv" and a
// child "x", the length is 2 + 4 = 6, giving "/srv/x".
std::string PathMap::path_at(Index found) const {
  // Walk up once to size the path, once more to write it from its end.
  std::size_t length = 0;
  Index top = found;
  bool has_names = false;
  while (entries_[top].parent != kWhole) {
    length += entries_[top].length + 1;
    top = entries_[top].parent;
    has_names = true;
  }
  const std::string_view top_text = text(entries_[top]);
  // Under the root, the root's "/" is the separator of the first name.
  const bool under_root = has_names && top_text == "/";
  length += under_root ? 0 : top_text.size();
  std::string path(length, '\0');
  std::size_t end = length;
  for (Index at = found; entries_[at].parent != kWhole; at = entries_[at].parent) {
    const std::string_view name = text(entries_[at]);
    end -= name.size();
    std::memcpy(path.data() + end, name.data(), name.size());
    path[--end] = '/';
  }
  if (!under_root) std::memcpy(path.data(), top_text.data(), top_text.size());
  return path;
}

bool PathMap::bind(std::string_view path, Ino ino) {
  const std::uint32_t hash = hash_path(path);
  // The inode is checked with retired entries included, so a retired number is never bound again,
  // while a retired path may be bound again.
  if (find_any_ino(ino) || find_path(path, hash)) return false;
  Entry entry;
  entry.hash = hash;
  std::string_view stored = path;
  // The path is split only when it has a slash and a non-empty last name. For "/a" the parent is
  // "/", and for "/a/b" it is "/a". "a/" and "name" are kept whole.
  if (const auto slash = path.rfind('/'); slash != std::string_view::npos && slash + 1 < path.size()) {
    const std::string_view parent = path.substr(0, slash == 0 ? 1 : slash);
    // "//x" would come back as "/x": such a path is kept whole.
    if (slash == 0 || parent != "/") {
      // When the parent path is unbound or retired, the whole path is stored instead.
      if (auto parent_entry = find_path(parent, hash_path(parent))) {
        entry.parent = *parent_entry;
        stored = path.substr(slash + 1);
      }
    }
  }
  // Clears stale retired cells of this hash before the new cell goes into the same run.
  drop_retired(hash);
  store(stored, entry);
  entries_.push_back(entry);
  const auto index = static_cast<Index>(entries_.size() - 1);
  // The index is what `ino_at` would assume, so only a differing number is recorded, in both
  // directions.
  if (ino != Ino{index} + 1) {
    unordered_inos_.emplace(index, ino);
    unordered_entries_.emplace(ino, index);
  }
  // This insert may grow the table and rebuild every cell.
  insert(hash, index);
  return true;
}

// Only this entry is flagged; its descendants count as retired through the ancestor walk in
// `retired()`. Retiring the same path a second time finds nothing and returns nullopt. `ino_at`
// still answers for the flagged entry.
std::optional<Ino> PathMap::retire(std::string_view path, Retirement why) {
  auto found = find_path(path, hash_path(path));
  if (!found) return std::nullopt;
  entries_[*found].retired = 1;
  entries_[*found].retired_own = why == Retirement::own ? 1 : 0;
  return ino_at(*found);
}

bool PathMap::retired(Index entry) const {
  // Costs one step per level of the path, up to an entry kept whole.
  for (;;) {
    const Entry& at = entries_[entry];
    if (at.retired) return true;
    if (at.parent == kWhole) return false;
    entry = at.parent;
  }
}

bool PathMap::is_retired(Ino ino) const {
  auto found = find_any_ino(ino);
  return found && retired(*found);
}

void PathMap::note_shown(Ino ino, Shown kind) {
  // Retired entries are included. An unknown number is ignored. The 2-bit field holds the three
  // `Shown` values.
  if (auto found = find_any_ino(ino)) entries_[*found].shown = static_cast<std::uint32_t>(kind);
}

PathMap::Shown PathMap::shown_as(Ino ino) const {
  auto found = find_any_ino(ino);
  return found ? static_cast<Shown>(entries_[*found].shown) : Shown::unknown;
}

std::vector<PathMap::Link> PathMap::lineage(Ino ino) const {
  std::vector<Link> out;
  const auto found = find_any_ino(ino);
  if (!found) return out;
  // Starts at the full path length and subtracts name + 1 per level. For "/a/b" that is 4 for "b",
  // then 2 for "/a", and the root "/" ends the loop without a link. A whole top such as "/srv" is
  // pushed with its remaining length before the loop breaks.
  std::size_t length = path_at(*found).size();
  for (Index at = *found;;) {
    const Entry& entry = entries_[at];
    if (entry.parent == kWhole && text(entry) == "/") break;
    out.push_back(Link{ino_at(at), length, entry.retired_own != 0});
    if (entry.parent == kWhole) break;
    length -= entry.length + 1;
    at = entry.parent;
  }
  return out;
}

std::optional<PathMap::Index> PathMap::find_path(std::string_view path, std::uint32_t hash) const {
  const auto& cells = by_path_.cells;
  if (cells.empty()) return std::nullopt;
  // The table is never more than three quarters full, so every probe reaches an empty cell and
  // ends.
  for (std::size_t at = slot_of(hash, cells);; at = (at + 1) & (cells.size() - 1)) {
    if (cells[at] == 0) return std::nullopt;
    const Index index = cells[at] - 1;
    // A retired entry with the same path is passed over and probing goes on, so a path bound again
    // is found after its retired cell.
    if (entries_[index].hash == hash && path_is(index, path) && !retired(index)) return index;
  }
}

std::optional<PathMap::Index> PathMap::find_ino(Ino ino) const {
  auto found = find_any_ino(ino);
  if (found && retired(*found)) return std::nullopt;
  return found;
}

std::optional<PathMap::Index> PathMap::find_any_ino(Ino ino) const {
  // Entry `ino - 1` may hold an out-of-order number. For example, if entry 4 was bound to 9,
  // `ino_at(4)` is not 5, so inode 5 is looked up in the side map.
  if (ino >= 1 && ino - 1 < entries_.size()) {
    const auto index = static_cast<Index>(ino - 1);
    if (ino_at(index) == ino) return index;
  }
  if (auto found = unordered_entries_.find(ino); found != unordered_entries_.end()) return found->second;
  return std::nullopt;
}

// Compares from the end without building the path. For "/a/b" at "b": removing "b" leaves "/a/",
// which ends in '/'; the parent "a" is not the root, so one '/' goes, leaving "/a". Removing "a"
// then leaves "/", whose parent is the root "/", so the match succeeds.
bool PathMap::path_is(Index index, std::string_view path) const {
  for (;;) {
    const Entry& entry = entries_[index];
    const std::string_view name = text(entry);
    if (entry.parent == kWhole) return path == name;
    // `path` must be the parent's path, "/" and the name; under the root, "/" and the name.
    if (path.size() <= name.size() || !path.ends_with(name)) return false;
    path.remove_suffix(name.size());
    if (path.back() != '/') return false;
    const Entry& parent = entries_[entry.parent];
    if (parent.parent == kWhole && text(parent) == "/") return path == "/";
    path.remove_suffix(1);
    index = entry.parent;
  }
}

void PathMap::store(std::string_view text, Entry& entry) {
  entry.length = static_cast<std::uint32_t>(text.size());
  if (text.empty()) return;
  // A new chunk is started for the first text or when the rest of the current chunk is too small;
  // the unused tail of the old chunk is left as it is.
  if (chunks_.empty() || chunk_size_ - chunk_used_ < text.size()) {
    // Example: with a 1024-byte chunk current, a 3000-byte name gets max(3000, 2048) = 3000 bytes,
    // and the next chunk doubles from there.
    chunk_size_ = std::max(text.size(), chunks_.empty() ? kFirstChunk : std::min(kLargestChunk, chunk_size_ * 2));
    // The bytes are left uninitialised; `text` reads only ranges that `memcpy` wrote.
    chunks_.push_back(std::make_unique_for_overwrite<char[]>(chunk_size_));
    chunk_used_ = 0;
  }
  entry.chunk = static_cast<std::uint32_t>(chunks_.size() - 1);
  entry.offset = static_cast<std::uint32_t>(chunk_used_);
  std::memcpy(chunks_.back().get() + chunk_used_, text.data(), text.size());
  chunk_used_ += text.size();
}

void PathMap::insert(std::uint32_t hash, Index index) {
  // At most three quarters full, so that a miss ends after a few cells.
  if ((by_path_.used + 1) * 4 > by_path_.cells.size() * 3) grow();
  auto& cells = by_path_.cells;
  std::size_t at = slot_of(hash, cells);
  while (cells[at] != 0) at = (at + 1) & (cells.size() - 1);
  cells[at] = index + 1;
  ++by_path_.used;
}

void PathMap::drop_retired(std::uint32_t hash) {
  auto& cells = by_path_.cells;
  if (cells.empty()) return;
  // The scan ends at the first empty cell, which is the end of the run this hash probes.
  for (std::size_t at = slot_of(hash, cells); cells[at] != 0;) {
    const Index index = cells[at] - 1;
    if (entries_[index].hash == hash && retired(index)) {
      erase_cell(at);  // a later cell may have moved into `at`: looked at again
    } else {
      at = (at + 1) & (cells.size() - 1);
    }
  }
}

void PathMap::erase_cell(std::size_t hole) {
  auto& cells = by_path_.cells;
  const std::size_t mask = cells.size() - 1;
  cells[hole] = 0;
  --by_path_.used;
  // Later cells of the run that a probe from their home would no longer reach move back.
  for (std::size_t at = (hole + 1) & mask; cells[at] != 0; at = (at + 1) & mask) {
    const std::size_t home = slot_of(entries_[cells[at] - 1].hash, cells);
    // The entry at `at` moves back when the hole lies on its probe path from home. With mask 15,
    // hole 5 and at 7: home 5 gives 2 >= 2, so it moves; home 7 gives 0 >= 2, so it stays.
    if (((at - home) & mask) >= ((at - hole) & mask)) {
      cells[hole] = cells[at];
      cells[at] = 0;
      hole = at;
    }
  }
}

void PathMap::reserve(std::size_t more) {
  const std::size_t wanted = entries_.size() + more;
  // wanted + wanted/3 + 1 keeps the load under three quarters. For example, 12 gives 17, and
  // `bit_ceil` gives 32. A smaller result never shrinks the table.
  const std::size_t cells = std::bit_ceil(std::max<std::size_t>(16, wanted + wanted / 3 + 1));
  if (cells > by_path_.cells.size()) rebuild(cells);
}

void PathMap::grow() { rebuild(std::max<std::size_t>(16, by_path_.cells.size() * 2)); }

// Places each entry number again from its stored hash, without reading the path text; `used` stays
// the same.
void PathMap::rebuild(std::size_t size) {
  decltype(by_path_.cells) cells(size, 0);
  for (const Index cell : by_path_.cells) {
    if (cell == 0) continue;
    std::size_t at = slot_of(entries_[cell - 1].hash, cells);
    while (cells[at] != 0) at = (at + 1) & (cells.size() - 1);
    cells[at] = cell;
  }
  by_path_.cells = std::move(cells);
}

}  // namespace vorn::fs
