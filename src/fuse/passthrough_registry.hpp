// Which backing registration is live on each inode. The kernel accepts one backing file per
// inode at a time: a second open of the inode with another backing id fails with EIO. So the
// handles of one file session share one registration, and a passthrough open of an inode on
// which another session's registration is live is answered as a direct-I/O open instead.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "async/expected.hpp"
#include "fuse/session/backing.hpp"

namespace vorn::fuse {

class PassthroughRegistry {
 public:
  PassthroughRegistry();
  ~PassthroughRegistry();
  PassthroughRegistry(const PassthroughRegistry&) = delete;
  PassthroughRegistry& operator=(const PassthroughRegistry&) = delete;

  using Register = std::function<Expected<fuse_session::BackingPtr, Errno>()>;

  // The registration the open of `ino` by `session` answers with: the session's live one, or a
  // new one from `register_backing` when the inode has none (its errno when the kernel refuses).
  // Nothing when another session's registration is live on the inode: answer direct I/O then.
  // The record lasts exactly as long as the registration; the registry keeps it only weakly.
  Expected<std::optional<fuse_session::BackingPtr>, Errno> acquire(std::uint64_t ino,
                                                                   const std::shared_ptr<const void>& session,
                                                                   const Register& register_backing);

  // Whether a registration is live on `ino`.
  bool live(std::uint64_t ino) const;

 private:
  struct Table;
  std::shared_ptr<Table> table_;
};

}  // namespace vorn::fuse
