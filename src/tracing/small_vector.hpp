// A vector of trivially copyable values whose first N live inside the object: a span's few
// fields and its usual single event need no allocation of their own. The inline room is left
// uninitialised, so a span touches only the memory it uses.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <type_traits>

namespace vorn::tracing::detail {

template <class T, std::size_t N>
class SmallVector {
  static_assert(std::is_trivially_copyable_v<T> && N > 0);

 public:
  SmallVector() noexcept : data_(reinterpret_cast<T*>(inline_)) {}
  SmallVector(const SmallVector&) = delete;  // data_ may point into the object itself
  SmallVector& operator=(const SmallVector&) = delete;

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }
  const T* data() const { return data_; }
  T& operator[](std::size_t i) { return data_[i]; }
  const T& operator[](std::size_t i) const { return data_[i]; }

  void push_back(const T& value) {
    if (size_ == capacity_) grow();
    std::construct_at(data_ + size_, value);
    ++size_;
  }

 private:
  void grow() {
    const std::size_t capacity = capacity_ * 2;
    auto bigger = std::make_unique_for_overwrite<T[]>(capacity);
    std::memcpy(static_cast<void*>(bigger.get()), static_cast<const void*>(data_), size_ * sizeof(T));
    heap_ = std::move(bigger);
    data_ = heap_.get();
    capacity_ = capacity;
  }

  T* data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = N;
  std::unique_ptr<T[]> heap_;
  alignas(T) std::byte inline_[N * sizeof(T)];
};

}  // namespace vorn::tracing::detail
