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

namespace vorn::fuse_session::testing {

// Why this process cannot mount, or nothing when it can.
std::optional<std::string> mount_unavailable();

// In a test body or SetUp: fails in CI, skips elsewhere, when mounting is impossible here.
#define VORN_REQUIRE_MOUNT()                                                  \
  do {                                                                        \
    if (auto why = ::vorn::fuse_session::testing::mount_unavailable()) {     \
      if (::vorn::fuse_session::testing::in_ci()) FAIL() << *why;             \
      GTEST_SKIP() << *why;                                                   \
    }                                                                         \
  } while (0)

bool in_ci();

// A fresh temporary directory, removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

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
