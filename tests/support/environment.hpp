// What the tests need to know of the machine they run on, and the temporary directories they
// make: one place for every test binary and benchmark.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vorn::testing {

// True under CI (CI=true), where a test that cannot run here fails instead of skipping.
bool in_ci();

// Why this process cannot mount, or nothing when it can.
std::optional<std::string> mount_unavailable();

// A fresh directory under TMPDIR (else /tmp), canonical so that it matches the mount table's
// spelling, removed with its contents.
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

// Sets (or unsets) an environment variable for one test and restores it afterwards. Set it
// before the threads that read it start their work.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Everything a descriptor reads from offset 0 to its end (by pread: its position stays).
std::string read_from_start(int fd);

// Everything the file at `path` holds, read through a descriptor of its own; a text naming the
// errno when it cannot be opened (which no expected content equals).
std::string read_file(const std::string& path);

}  // namespace vorn::testing

// In a test body or SetUp: fails in CI, skips elsewhere, when mounting is impossible here.
#define VORN_REQUIRE_MOUNT()                                   \
  do {                                                         \
    if (auto why = ::vorn::testing::mount_unavailable()) {     \
      if (::vorn::testing::in_ci()) FAIL() << *why;            \
      GTEST_SKIP() << *why;                                    \
    }                                                          \
  } while (0)
