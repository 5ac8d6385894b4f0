// Kernel registration of a backing file for passthrough. The kernel hands out a backing id for a
// descriptor; an open reply carrying that id makes the kernel serve the handle's reads and writes
// from the backing file itself. Held by shared pointer: the id is closed with the kernel when the
// last owner drops it, unless the session has ended by then (the id died with it).
#pragma once

#include <cstdint>
#include <memory>

#include "base/expected.hpp"

namespace vorn::fuse_session {

class Connection;

class BackingRegistration {
 public:
  // Registers `fd` (which the caller keeps owning; the kernel takes its own reference).
  // EPERM without CAP_SYS_ADMIN or when passthrough was not negotiated; ENODEV after the end.
  static Expected<std::shared_ptr<BackingRegistration>, Errno> open(
      std::shared_ptr<Connection> connection, int fd);

  BackingRegistration(const BackingRegistration&) = delete;
  BackingRegistration& operator=(const BackingRegistration&) = delete;
  ~BackingRegistration();

  int32_t id() const { return id_; }

 private:
  BackingRegistration(std::shared_ptr<Connection> connection, int32_t id)
      : connection_(std::move(connection)), id_(id) {}

  std::shared_ptr<Connection> connection_;
  int32_t id_;
};

using BackingPtr = std::shared_ptr<BackingRegistration>;

}  // namespace vorn::fuse_session
