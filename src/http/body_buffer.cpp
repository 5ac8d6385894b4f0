#include "http/body_buffer.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace vorn::http {

namespace {

constexpr std::size_t kHugePage = 2 * 1024 * 1024;
// Smaller bodies stay on the heap, whose pages pass from one body to the next.
constexpr std::size_t kMapFrom = kHugePage;

std::size_t round_to_huge_pages(std::size_t n) { return (n + kHugePage - 1) / kHugePage * kHugePage; }

}  // namespace

BodyBuffer::BodyBuffer(BodyBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      mapped_(std::exchange(other.mapped_, false)) {}

BodyBuffer& BodyBuffer::operator=(BodyBuffer&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    mapped_ = std::exchange(other.mapped_, false);
  }
  return *this;
}

BodyBuffer::~BodyBuffer() { release(); }

std::span<char> BodyBuffer::spare(std::size_t at_least) {
  if (capacity_ - size_ < at_least) grow(std::max(size_ + at_least, capacity_ * 2));
  return {data_ + size_, capacity_ - size_};
}

void BodyBuffer::grow(std::size_t capacity) {
  if (!mapped_ && capacity < kMapFrom) {
    void* p = std::realloc(data_, capacity);
    if (p == nullptr) throw std::bad_alloc();
    data_ = static_cast<char*>(p);
    capacity_ = capacity;
    return;
  }
  capacity = round_to_huge_pages(capacity);
  if (mapped_) {
    // The kernel moves the pages, not their bytes.
    void* p = ::mremap(data_, capacity_, capacity, MREMAP_MAYMOVE);
    if (p == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<char*>(p);
    capacity_ = capacity;
    return;
  }
  void* p = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  // Only advice: without huge pages the mapping works the same, page by page.
  ::madvise(p, capacity, MADV_HUGEPAGE);
  if (size_ > 0) std::memcpy(p, data_, size_);
  std::free(data_);
  data_ = static_cast<char*>(p);
  capacity_ = capacity;
  mapped_ = true;
}

void BodyBuffer::release() {
  if (mapped_) {
    ::munmap(data_, capacity_);
  } else {
    std::free(data_);
  }
  data_ = nullptr;
  size_ = capacity_ = 0;
  mapped_ = false;
}

}  // namespace vorn::http
