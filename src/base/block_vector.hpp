// A sequence that grows at its end and never moves an element (a reference stays valid until
// the sequence is cleared), in blocks of about 64 KiB: a tenth of the allocations of a deque
// for the node table's records of 100 to 200 bytes, each of which takes a block of its own
// every few elements there.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace vorn {

template <class T>
class BlockVector {
  static constexpr std::size_t kPerBlock = std::bit_floor(std::max<std::size_t>(1, (64 * 1024) / sizeof(T)));
  static constexpr int kShift = std::countr_zero(kPerBlock);

  struct FreeBlock {
    void operator()(T* block) const { ::operator delete(block, std::align_val_t{alignof(T)}); }
  };
  using Block = std::unique_ptr<T, FreeBlock>;

 public:
  BlockVector() = default;
  BlockVector(BlockVector&& other) noexcept
      : blocks_(std::move(other.blocks_)), size_(std::exchange(other.size_, 0)) {}
  BlockVector& operator=(BlockVector&& other) noexcept {
    if (this != &other) {
      clear();
      blocks_ = std::move(other.blocks_);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  BlockVector(const BlockVector&) = delete;
  BlockVector& operator=(const BlockVector&) = delete;
  ~BlockVector() { clear(); }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T& operator[](std::size_t i) { return blocks_[i >> kShift].get()[i & (kPerBlock - 1)]; }
  const T& operator[](std::size_t i) const { return blocks_[i >> kShift].get()[i & (kPerBlock - 1)]; }

  void push_back(T&& value) {
    ::new (room()) T(std::move(value));
    ++size_;
  }
  void push_back(const T& value) {
    ::new (room()) T(value);
    ++size_;
  }

  // Destroys every element and gives the blocks back.
  void clear() {
    for (std::size_t i = size_; i > 0; --i) (*this)[i - 1].~T();
    size_ = 0;
    blocks_.clear();
    blocks_.shrink_to_fit();
  }

 private:
  // Where the next element goes.
  void* room() {
    if ((size_ >> kShift) == blocks_.size()) {
      blocks_.emplace_back(static_cast<T*>(::operator new(kPerBlock * sizeof(T), std::align_val_t{alignof(T)})));
    }
    return &blocks_[size_ >> kShift].get()[size_ & (kPerBlock - 1)];
  }

  std::vector<Block> blocks_;
  std::size_t size_ = 0;
};

}  // namespace vorn
