// A mounted FUSE filesystem and the workers that serve it.
//
//   auto session = Session::mount(fs, "/mnt/x", {.workers = 2});
//   Notifier notifier = session->notifier();  // hand it to the filesystem if it needs one
//   auto ended = session->run();              // blocks until the filesystem is unmounted
//
// run() starts exactly `workers` threads: worker 0 reads the session descriptor, every other
// worker a clone of it, and each reply goes back to the descriptor its request came from. The
// run ends with success when every descriptor reports ENODEV (the filesystem was unmounted).
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "base/expected.hpp"
#include "fuse/session/backing.hpp"
#include "fuse/session/mount.hpp"
#include "fuse/session/notifier.hpp"

namespace vorn::fuse_session {

class Connection;
class Filesystem;

struct SessionOptions {
  unsigned workers = 1;
  MountOptions mount;
};

class Session {
 public:
  static Expected<std::unique_ptr<Session>, MountError> mount(std::shared_ptr<Filesystem> fs,
                                                              std::string mountpoint,
                                                              SessionOptions options);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  // Unmounts lazily if still mounted, ends the session and stops its notifier.
  ~Session();

  // Serves requests until the filesystem is unmounted. Call once.
  Expected<void, MountError> run();

  // Unmounts from inside; a running run() then returns.
  Expected<void, MountError> unmount(bool lazy = false);

  Notifier notifier() const { return Notifier(notify_); }
  // Whether the kernel granted passthrough at INIT (false before INIT).
  bool passthrough() const;
  Expected<BackingPtr, Errno> open_backing(int fd) const;

  const std::string& mountpoint() const { return mountpoint_; }
  unsigned workers() const { return options_.workers; }

 private:
  Session(std::shared_ptr<Filesystem> fs, std::string mountpoint, SessionOptions options,
          MountedFd mounted);
  void end();

  std::shared_ptr<Filesystem> fs_;
  std::string mountpoint_;
  SessionOptions options_;
  MountMethod method_;
  std::shared_ptr<Connection> connection_;
  std::shared_ptr<NotifyQueue> notify_;
  std::atomic<bool> mounted_{true};  // run() and unmount() may be on different threads
};

}  // namespace vorn::fuse_session
