#include "fuse/passthrough_registry.hpp"

#include <mutex>
#include <unordered_map>
#include <utility>

namespace vorn::fuse {

struct PassthroughRegistry::Table {
  struct Record {
    std::weak_ptr<const void> session;
    std::weak_ptr<fuse_session::BackingRegistration> backing;
  };
  // Held only for map work, never across a wait; no registration is dropped under it (a drop
  // runs the erasing deleter below, which takes it again).
  mutable std::mutex mutex;
  std::unordered_map<std::uint64_t, Record> records;
};

namespace {

bool same_owner(const std::weak_ptr<const void>& a, const std::shared_ptr<const void>& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

}  // namespace

PassthroughRegistry::PassthroughRegistry() : table_(std::make_shared<Table>()) {}
PassthroughRegistry::~PassthroughRegistry() = default;

Expected<std::optional<fuse_session::BackingPtr>, Errno> PassthroughRegistry::acquire(
    std::uint64_t ino, const std::shared_ptr<const void>& session, const Register& register_backing) {
  // Declared before the lock so that a registration that dies while we look at it is dropped
  // after the lock is released.
  fuse_session::BackingPtr live;
  std::unique_lock lock(table_->mutex);
  auto found = table_->records.find(ino);
  if (found != table_->records.end()) {
    live = found->second.backing.lock();
    if (live) {
      if (same_owner(found->second.session, session)) return std::optional(std::move(live));
      lock.unlock();
      return std::optional<fuse_session::BackingPtr>();
    }
  }
  // Registering under the lock keeps two opens of one inode from registering twice; the ioctl
  // does not wait on anything of ours.
  auto registered = register_backing();
  if (!registered) {
    lock.unlock();
    return unexpected(registered.error());
  }
  // The handles hold this wrapper; when the last one goes, the record goes with the kernel id.
  fuse_session::BackingPtr inner = std::move(*registered);
  fuse_session::BackingRegistration* raw = inner.get();
  std::weak_ptr<Table> table = table_;
  fuse_session::BackingPtr shared(raw, [inner = std::move(inner), table, ino](fuse_session::BackingRegistration*) mutable {
    if (auto t = table.lock()) {
      std::lock_guard guard(t->mutex);
      auto at = t->records.find(ino);
      if (at != t->records.end() && at->second.backing.expired()) t->records.erase(at);
    }
    inner.reset();  // closes the id with the kernel, outside the registry's lock
  });
  table_->records.insert_or_assign(ino, Table::Record{session, shared});
  lock.unlock();
  return std::optional(std::move(shared));
}

bool PassthroughRegistry::live(std::uint64_t ino) const {
  fuse_session::BackingPtr backing;
  {
    std::lock_guard lock(table_->mutex);
    auto found = table_->records.find(ino);
    if (found != table_->records.end()) backing = found->second.backing.lock();
  }
  return backing != nullptr;
}

}  // namespace vorn::fuse
