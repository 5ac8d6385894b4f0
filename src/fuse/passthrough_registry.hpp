// How each open of an inode is answered, given what the kernel already holds of that inode.
//
// While an inode is open for passthrough, the kernel accepts further opens of it only when they
// carry that same backing id (a second id, or a plain direct-I/O open, fails the open(2) with EIO
// after we have answered). So:
// - the handles of one file session share one registration, and a read-only open by another
//   session (another version of the file) while one is live is handed that live registration
//   too: it reads the version that is open already until every handle of the inode is closed;
// - a write-mode open while a registration is live carries it with direct I/O (the kernel then
//   sends its reads and writes to us and maps only its memory mappings onto the backing file),
//   which is sound only through the session that registered it: the caller must open that
//   session or refuse the open before anything changes;
// - an open answered with plain direct I/O keeps a claim on its inode, and no registration is
//   made on an inode with a live claim: a registration that came before the kernel had finished
//   that open would fail it. The first sign that it has is a flush or fsync of its handle
//   (handle_holdings.hpp); until then, or the handle's release, the claim lives. A handle with a
//   direct-I/O open finished goes on working beside a registration; only its own mappings are
//   refused then (ENODEV), as a writer's shared ones always are.
//
// Generic over the registration and session types so that its rules can be exercised without
// a kernel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "base/expected.hpp"
#include "fs/operations.hpp"
#include "fuse/session/backing.hpp"

namespace vorn::fuse {

template <class Registration, class Session>
class BasicPassthroughRegistry {
 public:
  using Ptr = std::shared_ptr<Registration>;
  using SessionPtr = std::shared_ptr<Session>;
  using Register = std::function<Expected<Ptr, Errno>()>;
  // Keeps new registrations off an inode while a direct-I/O handle of it lives.
  using DirectClaim = std::shared_ptr<void>;

  BasicPassthroughRegistry() : table_(std::make_shared<Table>()) {}
  BasicPassthroughRegistry(const BasicPassthroughRegistry&) = delete;
  BasicPassthroughRegistry& operator=(const BasicPassthroughRegistry&) = delete;

  // How one open is answered. Exactly one of `backing` and `direct` is set; the handle keeps
  // whichever it is for as long as it lives.
  struct Route {
    // Passthrough through the inode's live registration...
    Ptr backing;
    // ...which reads the backing file of `owner` (null once that session has ended); `foreign`
    // when that is not the session of the open (reader routes only).
    SessionPtr owner;
    bool foreign = false;
    // Or direct I/O under this claim.
    DirectClaim direct;
    // The errno of a registration that the kernel refused (the open then takes direct I/O).
    Errno refused = 0;
  };

  // A read-only open by `session`, whose backing file is complete: the live registration of the
  // inode (foreign when another session made it); else a new one from `register_backing`, unless
  // a direct-I/O handle of the inode is live; else direct I/O. The registry holds records
  // weakly; a record goes with the last holder of its registration and of its claims.
  Route route_reader(std::uint64_t ino, const SessionPtr& session, const Register& register_backing) {
    // Declared before the lock: a registration that dies while we look at it must be dropped
    // after the lock is released, since its drop takes the lock to update its record.
    Ptr live;
    std::unique_lock lock(table_->mutex);
    Record& record = table_->records[ino];
    live = record.backing.lock();
    if (live) {
      SessionPtr owner = record.owner.lock();
      const bool same = !record.owner.owner_before(session) && !session.owner_before(record.owner);
      return through(std::move(live), std::move(owner), !same);
    }
    if (record.direct_claims > 0) return direct(claim(ino, record));
    // Registering under the lock keeps two opens of one inode from both registering; the call
    // is one ioctl and waits on nothing of ours.
    auto registered = register_backing();
    if (!registered) return direct(claim(ino, record), registered.error());
    Ptr shared = track(ino, std::move(*registered));
    record.owner = session;
    record.backing = shared;
    return through(std::move(shared), session, false);
  }

  // A write-mode open, decided before anything is done for it: the live registration of the
  // inode with the session that registered it, or direct I/O.
  Route route_writer(std::uint64_t ino) {
    Ptr live;
    std::unique_lock lock(table_->mutex);
    Record& record = table_->records[ino];
    live = record.backing.lock();
    if (live) return through(std::move(live), record.owner.lock(), false);
    return direct(claim(ino, record));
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
    std::weak_ptr<Session> owner;
    std::weak_ptr<Registration> backing;
    std::size_t direct_claims = 0;
  };
  struct Table {
    // Held only for map work, never across a wait.
    std::mutex mutex;
    std::unordered_map<std::uint64_t, Record> records;

    // Under `mutex`: drops the record of `ino` once nothing holds any part of it.
    void forget_if_unused(std::uint64_t ino) {
      auto at = records.find(ino);
      if (at != records.end() && at->second.backing.expired() && at->second.direct_claims == 0) records.erase(at);
    }
  };

  static Route through(Ptr backing, SessionPtr owner, bool foreign) {
    Route route;
    route.backing = std::move(backing);
    route.owner = std::move(owner);
    route.foreign = foreign;
    return route;
  }
  static Route direct(DirectClaim claim, Errno refused = 0) {
    Route route;
    route.direct = std::move(claim);
    route.refused = refused;
    return route;
  }

  // Wraps `inner` so that the record of `ino` goes when the last holder drops the wrapper; the
  // inner registration (and with it the kernel's id) goes right after, outside the lock.
  Ptr track(std::uint64_t ino, Ptr inner) {
    Registration* raw = inner.get();
    std::weak_ptr<Table> table = table_;
    return Ptr(raw, [inner = std::move(inner), table, ino](Registration*) mutable {
      if (auto t = table.lock()) {
        std::lock_guard lock(t->mutex);
        t->forget_if_unused(ino);
      }
      inner.reset();
    });
  }

  // One direct-I/O handle of `ino`, counted in its record while the claim lives.
  struct Claim {
    Claim(std::weak_ptr<Table> table, std::uint64_t ino) : table(std::move(table)), ino(ino) {}
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    ~Claim() {
      if (auto t = table.lock()) {
        std::lock_guard lock(t->mutex);
        auto at = t->records.find(ino);
        if (at != t->records.end() && at->second.direct_claims > 0) --at->second.direct_claims;
        t->forget_if_unused(ino);
      }
    }
    std::weak_ptr<Table> table;
    std::uint64_t ino;
  };

  // Under the lock: a claim on `ino`, counted in `record`.
  DirectClaim claim(std::uint64_t ino, Record& record) {
    ++record.direct_claims;
    return std::make_shared<Claim>(table_, ino);
  }

  std::shared_ptr<Table> table_;
};

using PassthroughRegistry = BasicPassthroughRegistry<fuse_session::BackingRegistration, fs::SessionLock>;

}  // namespace vorn::fuse
