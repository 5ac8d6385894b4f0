/*
 * A pool of fixed-size buffers: take pops an idle buffer under the mutex or allocates an
 * uninitialized one, and a Lease's destructor returns its buffer through give_back.
 */
#include "transfer/part_buffers.hpp"

namespace vorn::transfer {

std::shared_ptr<PartBuffers> PartBuffers::make(std::size_t buffer_size) {
  return std::shared_ptr<PartBuffers>(new PartBuffers(buffer_size));
}

PartBuffers::Lease::~Lease() {
  // A moved-from lease holds nulls, so only the lease that still owns the bytes returns them.
  if (owner_ && bytes_) owner_->give_back(std::move(bytes_));
}

PartBuffers::Lease PartBuffers::take() {
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      auto bytes = std::move(idle_.back());
      idle_.pop_back();
      return Lease(shared_from_this(), std::move(bytes));
    }
  }
  return Lease(shared_from_this(), std::make_unique_for_overwrite<char[]>(buffer_size_));
}

void PartBuffers::give_back(std::unique_ptr<char[]> bytes) {
  std::lock_guard lock(mutex_);
  idle_.push_back(std::move(bytes));
}

}  // namespace vorn::transfer
