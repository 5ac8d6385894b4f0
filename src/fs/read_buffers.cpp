#include "fs/read_buffers.hpp"

#include <utility>

namespace vorn::fs {

std::vector<char> ReadBufferPool::take(std::size_t size) {
  if (size > kBufferBytes) return std::vector<char>(size);
  std::vector<char> buffer;
  {
    std::lock_guard lock(mutex_);
    if (!kept_.empty()) {
      buffer = std::move(kept_.back());
      kept_.pop_back();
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

std::size_t ReadBufferPool::kept() const {
  std::lock_guard lock(mutex_);
  return kept_.size();
}

}  // namespace vorn::fs
