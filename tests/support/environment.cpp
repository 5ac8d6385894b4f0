/*
 * Machine checks and scratch resources for tests: the probes decide whether mount tests may run
 * here, TempDir and ScopedEnv tie a directory or an environment variable to a scope through
 * constructor and destructor, and read_file reads a whole file through read_from_start's
 * positional loop.
 */
#include "support/environment.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace vorn::testing {

bool in_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

std::optional<std::string> mount_unavailable() {
  // Root is checked first, so a non-root process reports the root reason even when /dev/fuse is
  // missing too.
  if (::geteuid() != 0) return "mount tests need root (they mount with mount(2) and passthrough)";
  if (::access("/dev/fuse", R_OK | W_OK) != 0) return "mount tests need a usable /dev/fuse";
  return std::nullopt;
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/vorn-fuse-test-XXXXXX";
  // mkdtemp fills in the XXXXXX in place, which is why the buffer itself is passed and pattern
  // then names the created directory.
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  char* real = ::realpath(pattern.c_str(), nullptr);
  // When realpath fails the uncanonical name is kept; free of its null result does nothing.
  path_ = real != nullptr ? real : pattern;
  std::free(real);
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
  // old_ stays empty when the variable was unset, so the destructor unsets it rather than setting
  // it empty.
  if (const char* old = std::getenv(name)) old_ = old;
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_, old_->c_str(), 1);
  } else {
    ::unsetenv(name_);
  }
}

std::string read_from_start(int fd) {
  std::string out;
  char chunk[65536];
  // The loop ends at end of file (0) or on an error (-1), keeping whatever was read so far.
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, chunk, sizeof chunk, at);
    if (n <= 0) break;
    out.append(chunk, static_cast<std::size_t>(n));
    at += n;
  }
  return out;
}

std::string read_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::string("<open failed: ") + std::strerror(errno) + ">";
  std::string out = read_from_start(fd);
  ::close(fd);
  return out;
}

}  // namespace vorn::testing
