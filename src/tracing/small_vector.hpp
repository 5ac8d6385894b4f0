// A vector of trivially copyable values whose first N live inside the object: a span's few
// fields and its usual single event need no allocation of their own.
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
  SmallVector() = default;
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
    data_[size_++] = value;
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

  T inline_[N];
  T* data_ = inline_;
  std::size_t size_ = 0;
  std::size_t capacity_ = N;
  std::unique_ptr<T[]> heap_;
};

}  // namespace vorn::tracing::detail
