// The paths that this process is taking away from the store: the source of a rename, the name a
// rename replaces, a removed name. Each is marked from before the change collects the open files
// it must carry along until the cache has dropped it, so at any moment under the table lock a
// path that our own change took away is either marked here or no longer shown by the cache. The
// store announces such a change to us like anyone else's; its listing finding nothing at the path
// is then no failure. An open of a marked path waits until the mark goes: a file session made
// meanwhile would be missed by the change and go on uploading to the old name.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "async/notifier.hpp"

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

  // Registers for the next unmarking of any path: prepared before a look with `covers`, its wait
  // cannot miss the unmarking that comes after the look.
  [[nodiscard]] async::Notifier::Waiter prepare_wait() const { return unmarked_.prepare(); }

 private:
  // Held only for set work, never across a suspension.
  mutable std::mutex mutex_;
  // Few at a time: the namespace changes in flight.
  std::multiset<std::string> paths_;
  async::Notifier unmarked_;
};

}  // namespace vorn::fs
