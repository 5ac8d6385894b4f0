#include "fs/read_buffers.hpp"

#include <algorithm>
#include <utility>

namespace vorn::fs {

namespace {

// Whether a kept buffer of `a` filled bytes serves a read of `size` better than one of `b`:
// growing a buffer zero-fills what it gains, so the smallest that needs no growth is best, else
// the largest, so that reads of different sizes at once keep buffers of their own sizes.
bool fits_better(std::size_t a, std::size_t b, std::size_t size) {
  if ((a >= size) != (b >= size)) return a >= size;
  return a >= size ? a < b : a > b;
}

}  // namespace

std::vector<char> ReadBufferPool::take(std::size_t size) {
  if (size < kSmallestKeptRead || size > kBufferBytes) return std::vector<char>(size);
  std::vector<char> buffer;
  {
    std::lock_guard lock(mutex_);
    if (!kept_.empty()) {
      auto chosen = std::min_element(kept_.begin(), kept_.end(), [size](const auto& a, const auto& b) {
        return fits_better(a.size(), b.size(), size);
      });
      buffer = std::move(*chosen);
      kept_.erase(chosen);
    }
  }
  if (buffer.capacity() != kReservedBytes) return transfer::buffer_apart_from_arenas(size);
  // Only a part that no earlier read filled is zeroed; the rest keeps its old bytes until the
  // read overwrites them or cuts them off.
  buffer.resize(size);
  return buffer;
}

void ReadBufferPool::give(std::vector<char> buffer) {
  if (buffer.capacity() != kReservedBytes) return;
  std::lock_guard lock(mutex_);
  if (kept_.size() < kKeptBuffers) kept_.push_back(std::move(buffer));
}

}  // namespace vorn::fs
