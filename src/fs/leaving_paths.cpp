#include "fs/leaving_paths.hpp"

#include <utility>

#include "fs/node_table.hpp"

namespace vorn::fs {

LeavingPaths::Mark::Mark(Mark&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), at_(other.at_) {}

LeavingPaths::Mark& LeavingPaths::Mark::operator=(Mark&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::exchange(other.owner_, nullptr);
    at_ = other.at_;
  }
  return *this;
}

void LeavingPaths::Mark::release() {
  if (!owner_) return;
  LeavingPaths* owner = std::exchange(owner_, nullptr);
  {
    std::lock_guard lock(owner->mutex_);
    owner->paths_.erase(at_);
  }
  owner->unmarked_.notify_all();
}

LeavingPaths::Mark LeavingPaths::mark(std::string path) {
  std::lock_guard lock(mutex_);
  return Mark(this, paths_.insert(std::move(path)));
}

bool LeavingPaths::covers(std::string_view path) const {
  std::lock_guard lock(mutex_);
  for (const auto& leaving : paths_) {
    if (path_is_under(path, leaving)) return true;
  }
  return false;
}

}  // namespace vorn::fs
