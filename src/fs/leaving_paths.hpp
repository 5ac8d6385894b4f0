// The paths that this process is taking away from the store: the source of a rename, a removed
// name. Each is marked from before its mutation is sent until the cache has dropped it, so at any
// moment under the table lock a path that our own change took away is either marked here or no
// longer shown by the cache. The store announces such a change to us like anyone else's; its
// listing finding nothing at the path is then no failure.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace vorn::fs {

class LeavingPaths {
 public:
  // One marked path; unmarks it when it goes, unless released earlier.
  class Mark {
   public:
    Mark() = default;
    Mark(Mark&& other) noexcept;
    Mark& operator=(Mark&& other) noexcept;
    Mark(const Mark&) = delete;
    Mark& operator=(const Mark&) = delete;
    ~Mark() { release(); }

    // Unmarks the path. Called in the same hold of the table's write lock that drops the path's
    // slots, when the change succeeded.
    void release();

   private:
    friend class LeavingPaths;
    Mark(LeavingPaths* owner, std::multiset<std::string>::iterator at) : owner_(owner), at_(at) {}
    LeavingPaths* owner_ = nullptr;
    std::multiset<std::string>::iterator at_;
  };

  Mark mark(std::string path);

  // True when `path` is a marked path or lies below one.
  bool covers(std::string_view path) const;

 private:
  // Held only for set work, never across a suspension.
  mutable std::mutex mutex_;
  // Few at a time: the namespace changes in flight.
  std::multiset<std::string> paths_;
};

}  // namespace vorn::fs
