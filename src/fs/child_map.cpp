/*
 * Keeps a directory's children as one vector of (offset, length, inode) entries sorted by name,
 * whose names lie back to back in a single string. Both live in a heap Block that exists only once
 * something has been added. Lookups binary-search the vector, comparing names through the buffer;
 * inserts append the name at the buffer's end and put the entry at its sorted place. Erasures only
 * count the dead bytes and repack the buffer once those exceed half of it. Iterators are a Block
 * pointer and an index, and they dereference to freshly built string_view pairs.
 */
#include "fs/child_map.hpp"

#include <algorithm>

namespace vorn::fs {

struct ChildMap::Block {
  std::vector<Child> children;
  std::string names;
  // erase adds each removed entry's length here; the repack in erase sets it back to 0.
  std::size_t unused_name_bytes = 0;  // of names removed or replaced

  std::string_view name(const Child& child) const { return std::string_view(names).substr(child.offset, child.length); }
};

namespace {

// Compares names only, so a stable sort keeps entries with one name in the order they were given.
bool name_before(const ChildMap::value_type& a, const ChildMap::value_type& b) { return a.first < b.first; }

}  // namespace

ChildMap::value_type ChildMap::const_iterator::operator*() const {
  const Child& child = block_->children[static_cast<std::size_t>(at_)];
  return value_type{block_->name(child), child.ino};
}

ChildMap::ChildMap() = default;
// A deep copy: the new map owns its own Block, so its names never view the source's buffer.
ChildMap::ChildMap(const ChildMap& other) : block_(other.block_ ? std::make_unique<Block>(*other.block_) : nullptr) {}
ChildMap::ChildMap(ChildMap&& other) noexcept = default;
ChildMap& ChildMap::operator=(const ChildMap& other) {
  if (this != &other) block_ = other.block_ ? std::make_unique<Block>(*other.block_) : nullptr;
  return *this;
}
ChildMap& ChildMap::operator=(ChildMap&& other) noexcept = default;
ChildMap::~ChildMap() = default;

ChildMap ChildMap::from_unsorted(std::vector<value_type> children) {
  // Listings mostly come sorted already; a name given twice must keep its later number.
  if (!std::is_sorted(children.begin(), children.end(), name_before)) {
    // A stable sort keeps the later of two equal names last in its run, which the loop below
    // relies on when it keeps only the last one.
    std::stable_sort(children.begin(), children.end(), name_before);
  }
  ChildMap map;
  // An empty input leaves block_ null, which size() and the lookups read as an empty map.
  if (children.empty()) return map;
  map.block_ = std::make_unique<Block>();
  // Reserves the whole name buffer at once; duplicates are counted too and are trimmed by
  // shrink_to_fit below.
  std::size_t bytes = 0;
  for (const auto& child : children) bytes += child.first.size();
  map.block_->names.reserve(bytes);
  map.block_->children.reserve(children.size());
  for (auto at = children.begin(); at != children.end(); ++at) {
    // Of a run of equal names only the last is stored: for ("a",5),("a",7) the first is skipped
    // because its successor has the same name, so "a" maps to 7.
    if (std::next(at) != children.end() && std::next(at)->first == at->first) continue;
    map.block_->children.push_back(Child{static_cast<std::uint32_t>(map.block_->names.size()),
                                         static_cast<std::uint32_t>(at->first.size()), at->second});
    map.block_->names.append(at->first);
  }
  map.block_->children.shrink_to_fit();
  map.block_->names.shrink_to_fit();
  return map;
}

ChildMap::const_iterator ChildMap::end() const {
  // end() is index size() on the same block; iterator equality compares only the index.
  return const_iterator(block_.get(), static_cast<std::ptrdiff_t>(size()));
}

std::size_t ChildMap::size() const { return block_ ? block_->children.size() : 0; }

ChildMap::const_iterator ChildMap::lower_bound(std::string_view name) const {
  if (!block_) return end();
  const Block& block = *block_;
  // Gives the first entry whose name is not less than `name`, so one search serves find and
  // insertion: an equal name means it is present, otherwise the index is where it goes.
  auto at = std::lower_bound(block.children.begin(), block.children.end(), name,
                             [&block](const Child& child, std::string_view n) { return block.name(child) < n; });
  return const_iterator(block_.get(), at - block.children.begin());
}

ChildMap::const_iterator ChildMap::find(std::string_view name) const {
  auto at = lower_bound(name);
  return at != end() && at->first == name ? at : end();
}

ChildMap::const_iterator ChildMap::upper_bound(std::string_view name) const {
  if (!block_) return end();
  const Block& block = *block_;
  // The comparator takes (value, element) here, the reverse of lower_bound's, because
  // std::upper_bound calls it in that order.
  auto at = std::upper_bound(block.children.begin(), block.children.end(), name,
                             [&block](std::string_view n, const Child& child) { return n < block.name(child); });
  return const_iterator(block_.get(), at - block.children.begin());
}

void ChildMap::insert_or_assign(std::string_view name, Ino ino) {
  auto at = lower_bound(name);
  if (at != end() && at->first == name) {
    // A name already present keeps its entry and its buffer bytes; only its inode changes.
    block_->children[static_cast<std::size_t>(at - begin())].ino = ino;
    return;
  }
  insert_at(static_cast<std::size_t>(at - begin()), name, ino);
}

bool ChildMap::emplace(std::string_view name, Ino ino) {
  auto at = lower_bound(name);
  if (at != end() && at->first == name) return false;
  insert_at(static_cast<std::size_t>(at - begin()), name, ino);
  return true;
}

void ChildMap::insert_at(std::size_t at, std::string_view name, Ino ino) {
  if (!block_) block_ = std::make_unique<Block>();
  // The name always goes to the buffer's end whatever its sorted place, so offsets need not rise
  // with the entry index; only the entries vector is kept in name order.
  Child child{static_cast<std::uint32_t>(block_->names.size()), static_cast<std::uint32_t>(name.size()), ino};
  block_->names.append(name);
  block_->children.insert(block_->children.begin() + static_cast<std::ptrdiff_t>(at), child);
}

std::size_t ChildMap::erase(std::string_view name) {
  auto at = find(name);
  if (at == end()) return 0;
  erase(at);
  return 1;
}

ChildMap::const_iterator ChildMap::erase(const_iterator at) {
  Block& block = *block_;
  const auto index = static_cast<std::size_t>(at - begin());
  // The removed name's bytes stay in the buffer, counted as unused until a repack.
  block.unused_name_bytes += block.children[index].length;
  block.children.erase(block.children.begin() + static_cast<std::ptrdiff_t>(index));
  // Repack once most of the buffer holds names no longer listed.
  if (block.unused_name_bytes > block.names.size() / 2) {
    std::string names;
    names.reserve(block.names.size() - block.unused_name_bytes);
    for (Child& child : block.children) {
      const std::string_view name = block.name(child);
      child.offset = static_cast<std::uint32_t>(names.size());
      names.append(name);
    }
    block.names = std::move(names);
    block.unused_name_bytes = 0;
  }
  // The same index now names the entry that followed the erased one, or end() if it was the last.
  return const_iterator(block_.get(), static_cast<std::ptrdiff_t>(index));
}

bool operator==(const ChildMap& a, const ChildMap& b) {
  // Compares names and inodes pairwise in order, so buffer layout and unused bytes do not affect
  // equality.
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace vorn::fs
