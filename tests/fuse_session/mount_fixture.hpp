// A real mount of a test filesystem under a per-test temporary directory, served on its own
// thread and always unmounted, even when the test fails.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "fuse/session/session.hpp"
#include "fuse_session/memory_fs.hpp"
#include "support/environment.hpp"

namespace vorn::fuse_session::testing {

using ::vorn::testing::in_ci;
using ::vorn::testing::TempDir;

class Mounted {
 public:
  Mounted(std::shared_ptr<MemoryFs> fs, SessionOptions options = {});
  ~Mounted();
  Mounted(const Mounted&) = delete;
  Mounted& operator=(const Mounted&) = delete;

  bool ok() const { return session_ != nullptr; }
  const std::string& mount_error() const { return mount_error_; }
  std::string path(const std::string& name = "") const;
  const std::string& mountpoint() const { return mountpoint_; }
  Session& session() { return *session_; }
  MemoryFs& fs() { return *fs_; }
  const std::string& temp() const { return dir_.path(); }

  // Waits for the session to end on its own (after an outside unmount).
  Expected<void, MountError> wait();

 private:
  TempDir dir_;
  std::string mountpoint_;
  std::shared_ptr<MemoryFs> fs_;
  std::unique_ptr<Session> session_;
  std::string mount_error_;
  std::thread runner_;
  std::optional<Expected<void, MountError>> result_;
  std::atomic<bool> done_{false};
};

// Runs a command line through the shell; its exit status.
int run_command(const std::string& command);

}  // namespace vorn::fuse_session::testing
