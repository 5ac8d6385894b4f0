// The paths that this process is taking away from the store: the source of a rename, the name a
// rename replaces, a removed name. Each is marked from before the change collects the open files
// it must carry along until the cache has dropped it, so at any moment under the table lock a
// path that our own change took away is either marked here or no longer shown by the cache. The
// store announces such a change to us like anyone else's; its listing finding nothing at the path
// is then no failure. An open of a marked path waits until the mark goes: a file session made
// meanwhile would be missed by the change and go on uploading to the old name.
//
// Arrivals are the paths that our own changes are bringing into a directory: a file or directory
// being made, a rename's destination. A rename of ours that moves a directory waits for the
// arrivals below it, and an arrival waits while its place is marked: the kernel lets a change
// inside a directory run beside the rename of that directory, and the half of it that reaches the
// store after the move would be made under the old name (or refused), or be carried along only
// in part.
#pragma once

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "async/notifier.hpp"

namespace vorn::fs {

class LeavingPaths {
 public:
  // One marked path, one arriving path, or the source of a rename that waits for the arrivals
  // below it; the registration ends when it goes, unless released earlier.
  class Entry {
   public:
    Entry() = default;
    Entry(Entry&& other) noexcept;
    Entry& operator=(Entry&& other) noexcept;
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    ~Entry() { release(); }

    // Ends the registration. A mark is released in the same hold of the table's write lock that
    // drops the path's slots, when the change succeeded.
    void release();

   private:
    friend class LeavingPaths;
    Entry(LeavingPaths* owner, std::multiset<std::string>* set, std::multiset<std::string>::iterator at)
        : owner_(owner), set_(set), at_(at) {}
    LeavingPaths* owner_ = nullptr;
    std::multiset<std::string>* set_ = nullptr;
    std::multiset<std::string>::iterator at_;
  };
  using Mark = Entry;
  using Arrival = Entry;

  // What a rename holds from before it collects the open files it carries along until the cache
  // has dropped its paths.
  struct Move {
    Mark source;
    Mark destination;  // none when the destination is the source
    Arrival arrival;   // of the destination, likewise
  };

  Mark mark(std::string path);

  // The arrival of a node made at `path`; nothing while `path` is a marked path or lies below
  // one, or lies below a rename's source that waits for arrivals: the caller then waits for an
  // unmarking and looks its directory's path up again.
  std::optional<Arrival> arrive(std::string path);

  // A rename's marks and arrival; nothing while either path is a marked path or lies below one,
  // or while anything arrives below the source: the caller then waits for an unmarking (which
  // the end of an arrival is too) and looks both paths up again. While it waits for arrivals,
  // `waiting` keeps new ones below the source back, so that a directory where files keep being
  // made cannot hold the rename off for ever; the caller keeps it across its attempts.
  std::optional<Move> move(std::string source, std::string destination, Entry& waiting);

  // True when `path` is a marked path or lies below one.
  bool covers(std::string_view path) const;

  // Registers for the next unmarking of any path or end of an arrival: prepared before a look
  // with `covers`, `arrive` or `move`, its wait cannot miss the one that comes after the look.
  [[nodiscard]] async::Notifier::Waiter prepare_wait() const { return unmarked_.prepare(); }

 private:
  // Under `mutex_`.
  bool covered(std::string_view path) const;
  bool held_back(std::string_view path) const;

  // Held only for set work, never across a suspension.
  mutable std::mutex mutex_;
  // Few at a time: the namespace changes in flight.
  std::multiset<std::string> paths_;
  std::multiset<std::string> arriving_;
  // Sources of renames waiting for the arrivals below them.
  std::multiset<std::string> moving_;
  async::Notifier unmarked_;
};

}  // namespace vorn::fs
