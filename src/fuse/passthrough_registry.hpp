// Which backing registration is live on each inode. While an inode is open for passthrough,
// the kernel accepts further opens of it only as passthrough opens with that same backing id (a
// second id, or a direct-I/O open, fails the open(2) with EIO). So the handles of one file session
// share one registration, and an open by another session (another version of the file) while
// one is live is handed that live registration too: it reads the version that is open already
// until every handle of the inode is closed, instead of failing.
//
// Generic over the registration type so that its rules can be exercised without a kernel.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "async/expected.hpp"
#include "fuse/session/backing.hpp"

namespace vorn::fuse {

template <class Registration>
class BasicPassthroughRegistry {
 public:
  using Ptr = std::shared_ptr<Registration>;
  using Register = std::function<Expected<Ptr, Errno>()>;

  BasicPassthroughRegistry() : table_(std::make_shared<Table>()) {}
  BasicPassthroughRegistry(const BasicPassthroughRegistry&) = delete;
  BasicPassthroughRegistry& operator=(const BasicPassthroughRegistry&) = delete;

  struct Grant {
    Ptr backing;
    // The registration belongs to another session's backing file (another version).
    bool foreign = false;
  };

  // The registration that an open of `ino` by `session` answers with: the live one of the inode
  // (marked foreign when another session made it), or a new one from `register_backing` when
  // none is live (its errno when that fails). The registry holds records weakly; a record goes
  // with the last holder of its registration.
  Expected<Grant, Errno> acquire(std::uint64_t ino, const std::shared_ptr<const void>& session,
                                 const Register& register_backing) {
    // Declared before the lock: a registration that dies while we look at it must be dropped
    // after the lock is released, since its drop takes the lock to erase its record.
    Ptr live;
    std::unique_lock lock(table_->mutex);
    auto found = table_->records.find(ino);
    if (found != table_->records.end()) {
      live = found->second.backing.lock();
      if (live) {
        const std::weak_ptr<const void>& owner = found->second.session;
        const bool same_session = !owner.owner_before(session) && !session.owner_before(owner);
        return Grant{std::move(live), !same_session};
      }
    }
    // Registering under the lock keeps two opens of one inode from both registering; the call
    // is one ioctl and waits on nothing of ours.
    auto registered = register_backing();
    if (!registered) return unexpected(registered.error());
    Ptr shared = track(ino, std::move(*registered));
    table_->records.insert_or_assign(ino, Record{session, shared});
    return Grant{std::move(shared), false};
  }

  // Whether a registration is live on `ino`.
  bool live(std::uint64_t ino) const {
    Ptr backing;
    std::lock_guard lock(table_->mutex);
    auto found = table_->records.find(ino);
    if (found != table_->records.end()) backing = found->second.backing.lock();
    return backing != nullptr;
  }

 private:
  struct Record {
    std::weak_ptr<const void> session;
    std::weak_ptr<Registration> backing;
  };
  struct Table {
    // Held only for map work, never across a wait.
    std::mutex mutex;
    std::unordered_map<std::uint64_t, Record> records;
  };

  // Wraps `inner` so that the record of `ino` goes when the last holder drops the wrapper; the
  // inner registration (and with it the kernel's id) goes right after, outside the lock.
  Ptr track(std::uint64_t ino, Ptr inner) {
    Registration* raw = inner.get();
    std::weak_ptr<Table> table = table_;
    return Ptr(raw, [inner = std::move(inner), table, ino](Registration*) mutable {
      if (auto t = table.lock()) {
        std::lock_guard lock(t->mutex);
        auto at = t->records.find(ino);
        if (at != t->records.end() && at->second.backing.expired()) t->records.erase(at);
      }
      inner.reset();
    });
  }

  std::shared_ptr<Table> table_;
};

using PassthroughRegistry = BasicPassthroughRegistry<fuse_session::BackingRegistration>;

}  // namespace vorn::fuse
