// Attributes for posix_spawn of an outside command. This process ignores SIGPIPE (a write to a
// reader that has gone fails with EPIPE instead of ending the program) and SIGXFSZ (a write past
// a file size limit fails with EFBIG), and an ignored signal stays ignored across exec: the
// child gets the default actions back, as every command expects.
#pragma once

#include <signal.h>
#include <spawn.h>

namespace vorn {

class ChildSpawnAttributes {
 public:
  ChildSpawnAttributes() {
    posix_spawnattr_init(&attributes_);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGXFSZ);
    posix_spawnattr_setsigdefault(&attributes_, &defaults);
    posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGDEF);
  }
  ~ChildSpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
  ChildSpawnAttributes(const ChildSpawnAttributes&) = delete;
  ChildSpawnAttributes& operator=(const ChildSpawnAttributes&) = delete;

  const posix_spawnattr_t* get() const { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

}  // namespace vorn
