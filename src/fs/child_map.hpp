// The children of a listed directory: name -> inode number, in ascending byte order of the names
// (compared as unsigned chars), which is the order of every directory listing.
//
// Built for directories of 100,000 names and more: a sorted array of 16-byte entries whose names
// are packed in one buffer (no allocation per name), behind one pointer so that a slot that is
// not a listed directory pays 8 bytes for it. A listing resumes at its n-th child without walking
// to it. Changes of one name (a single path refreshed, a renewal kept) move the entries after it,
// which is rare beside whole listings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fs/node_attr.hpp"

namespace vorn::fs {

class ChildMap {
  struct Child {
    std::uint32_t offset = 0;  // of the name in the names buffer
    std::uint32_t length = 0;
    Ino ino = 0;
  };
  struct Block;

 public:
  // A name viewing the map's buffer: valid until the map changes.
  using value_type = std::pair<std::string_view, Ino>;

  class const_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = ChildMap::value_type;
    using difference_type = std::ptrdiff_t;
    using reference = value_type;
    struct pointer {
      value_type value;
      const value_type* operator->() const { return &value; }
    };

    const_iterator() = default;
    value_type operator*() const;
    pointer operator->() const { return pointer{**this}; }
    value_type operator[](difference_type n) const { return *(*this + n); }
    const_iterator& operator++() { return *this += 1; }
    const_iterator operator++(int) {
      auto was = *this;
      *this += 1;
      return was;
    }
    const_iterator& operator--() { return *this -= 1; }
    const_iterator operator--(int) {
      auto was = *this;
      *this -= 1;
      return was;
    }
    const_iterator& operator+=(difference_type n) {
      at_ += n;
      return *this;
    }
    const_iterator& operator-=(difference_type n) {
      at_ -= n;
      return *this;
    }
    friend const_iterator operator+(const_iterator it, difference_type n) { return it += n; }
    friend const_iterator operator+(difference_type n, const_iterator it) { return it += n; }
    friend const_iterator operator-(const_iterator it, difference_type n) { return it -= n; }
    friend difference_type operator-(const const_iterator& a, const const_iterator& b) { return a.at_ - b.at_; }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.at_ == b.at_; }
    friend auto operator<=>(const const_iterator& a, const const_iterator& b) { return a.at_ <=> b.at_; }

   private:
    friend class ChildMap;
    const_iterator(const Block* block, difference_type at) : block_(block), at_(at) {}
    const Block* block_ = nullptr;
    difference_type at_ = 0;
  };
  using iterator = const_iterator;

  ChildMap();
  ChildMap(const ChildMap& other);
  ChildMap(ChildMap&& other) noexcept;
  ChildMap& operator=(const ChildMap& other);
  ChildMap& operator=(ChildMap&& other) noexcept;
  ~ChildMap();

  // From children in any order; a name given twice keeps the later inode number. The names are
  // copied: they need to live only for the call.
  static ChildMap from_unsorted(std::vector<value_type> children);

  const_iterator begin() const { return const_iterator(block_.get(), 0); }
  const_iterator end() const;
  std::size_t size() const;
  bool empty() const { return size() == 0; }

  const_iterator find(std::string_view name) const;
  bool contains(std::string_view name) const { return find(name) != end(); }
  // The first child whose name sorts after `name`.
  const_iterator upper_bound(std::string_view name) const;

  // Adds `name`, or binds it to `ino` if it is there.
  void insert_or_assign(std::string_view name, Ino ino);
  // Adds `name` unless it is there; whether it was added.
  bool emplace(std::string_view name, Ino ino);
  // Removes `name` if it is there; how many were removed (0 or 1).
  std::size_t erase(std::string_view name);
  // Removes the child at `at`; the child after it.
  const_iterator erase(const_iterator at);

  friend bool operator==(const ChildMap& a, const ChildMap& b);

 private:
  const_iterator lower_bound(std::string_view name) const;
  void insert_at(std::size_t at, std::string_view name, Ino ino);

  std::unique_ptr<Block> block_;  // null while empty
};

}  // namespace vorn::fs
