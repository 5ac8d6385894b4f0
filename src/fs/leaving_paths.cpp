/*
 * Keeps marked, arriving and waiting-rename paths in three multisets under one mutex, and hands
 * each registration back as an Entry that owns one iterator into one of those sets. Releasing an
 * Entry erases that element and wakes every waiter. A caller that `arrive` or `move` refused can
 * then retry and gets a fresh answer. Multisets let the same path be registered more than once,
 * and each Entry erases only its own element.
 */
#include "fs/leaving_paths.hpp"

#include <algorithm>
#include <utility>

#include "fs/node_table.hpp"

namespace vorn::fs {

LeavingPaths::Entry::Entry(Entry&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), set_(other.set_), at_(other.at_) {}

LeavingPaths::Entry& LeavingPaths::Entry::operator=(Entry&& other) noexcept {
  if (this != &other) {
    // The current registration ends first, so assigning over a live Entry cannot leave its element
    // behind in the set.
    release();
    owner_ = std::exchange(other.owner_, nullptr);
    set_ = other.set_;
    at_ = other.at_;
  }
  return *this;
}

void LeavingPaths::Entry::release() {
  if (!owner_) return;
  // Cleared before erasing, so a destructor running after an explicit release does nothing.
  LeavingPaths* owner = std::exchange(owner_, nullptr);
  {
    std::lock_guard lock(owner->mutex_);
    set_->erase(at_);
  }
  owner->unmarked_.notify_all();
}

LeavingPaths::Mark LeavingPaths::mark(std::string path) {
  std::lock_guard lock(mutex_);
  return Mark(this, &paths_, paths_.insert(std::move(path)));
}

std::optional<LeavingPaths::Arrival> LeavingPaths::arrive(std::string path) {
  std::lock_guard lock(mutex_);
  if (covered(path) || held_back(path)) return std::nullopt;
  return Arrival(this, &arriving_, arriving_.insert(std::move(path)));
}

std::optional<LeavingPaths::Move> LeavingPaths::move(std::string source, std::string destination, Entry& waiting) {
  bool stopped_waiting = false;
  std::optional<Move> move;
  {
    std::lock_guard lock(mutex_);
    // Taken anew at each attempt: the source may have another path by now.
    if (waiting.owner_) {
      // Ended by hand rather than through `release`, which would lock the already held `mutex_`
      // again; the notify it owes is sent below, after the lock is dropped.
      moving_.erase(waiting.at_);
      waiting.owner_ = nullptr;
      stopped_waiting = true;
    }
    // A rename into its own subtree (the store refuses it) waits for nothing below: its own
    // arrival would be among what it waits for.
    const bool into_itself = path_is_under(destination, source);
    // For example, source /a with /a/x arriving makes the rename wait; an arrival at /a itself
    // does not count.
    const bool arrivals_below = !into_itself && std::any_of(arriving_.begin(), arriving_.end(), [&](const auto& at) {
      return at != source && path_is_under(at, source);
    });
    if (covered(source) || covered(destination) || held_back(destination)) {
      // Another change of ours comes first.
    } else if (arrivals_below) {
      waiting = Entry(this, &moving_, moving_.insert(source));
    } else {
      move.emplace();
      // A rename onto its own path marks it once and leaves destination and arrival empty.
      if (destination != source) {
        move->arrival = Arrival(this, &arriving_, arriving_.insert(destination));
        move->destination = Mark(this, &paths_, paths_.insert(std::move(destination)));
      }
      move->source = Mark(this, &paths_, paths_.insert(std::move(source)));
    }
  }
  // Arrivals it held back may go on.
  if (stopped_waiting) unmarked_.notify_all();
  return move;
}

bool LeavingPaths::covers(std::string_view path) const {
  std::lock_guard lock(mutex_);
  return covered(path);
}

bool LeavingPaths::held_back(std::string_view path) const {
  // Only paths strictly below a waiting source are held back: source /a holds back /a/b but not
  // /a.
  return std::any_of(moving_.begin(), moving_.end(), [path](const auto& source) {
    return path != source && path_is_under(path, source);
  });
}

bool LeavingPaths::covered(std::string_view path) const {
  for (const auto& leaving : paths_) {
    if (path_is_under(path, leaving)) return true;
  }
  return false;
}

}  // namespace vorn::fs
