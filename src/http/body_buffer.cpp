#include "http/body_buffer.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <utility>

namespace vorn::http {

namespace {
// Smaller growth is left to fault in as it is written.
constexpr std::size_t kPopulateFrom = 1 << 20;
}  // namespace

BodyBuffer::BodyBuffer(BodyBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

BodyBuffer& BodyBuffer::operator=(BodyBuffer&& other) noexcept {
  if (this != &other) {
    std::free(data_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

BodyBuffer::~BodyBuffer() { std::free(data_); }

std::span<char> BodyBuffer::spare(std::size_t at_least) {
  if (capacity_ - size_ < at_least) {
    const std::size_t capacity = std::max(size_ + at_least, capacity_ * 2);
    void* grown = std::realloc(data_, capacity);
    if (grown == nullptr) throw std::bad_alloc();
    data_ = static_cast<char*>(grown);
    // The whole pages of the new room faulted in by one call rather than one fault each: on a
    // virtual machine the trap of a fault costs more than the page. Advice only.
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto first = (reinterpret_cast<std::uintptr_t>(data_ + capacity_) + page - 1) / page * page;
    const auto last = reinterpret_cast<std::uintptr_t>(data_ + capacity) / page * page;
    if (last > first + kPopulateFrom) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
    capacity_ = capacity;
  }
  return {data_ + size_, capacity_ - size_};
}

}  // namespace vorn::http
