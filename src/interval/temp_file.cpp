/*
 * Makes private, randomly named temporary files and unlinks each one right after it is created.
 * create_unlinked_temp_file builds the path from temp_dir and new_temp_file_path and opens it with
 * O_EXCL, so a name that already exists fails instead of being reused. TempFileError records which
 * step failed together with errno. It turns them into the operator's line and into the errno
 * handed back to the caller.
 */
#include "interval/temp_file.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "tracing/operator_line.hpp"

namespace vorn::interval {
namespace {

// Everything the process creates is private to its user, whatever the umask says.
constexpr mode_t kPrivateFileMode = 0600;

void fill_random(std::array<unsigned char, 16>& bytes) {
  std::size_t filled = 0;
  // getrandom may return fewer bytes than asked for, so the loop goes on until all 16 are filled
  // and retries after EINTR; any other failure ends the program.
  while (filled < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The kernel's random source is part of the platform we run on.
      tracing::print_operator_line("failed to read random bytes for a temporary file name");
      std::abort();
    }
    filled += static_cast<std::size_t>(n);
  }
}

std::string uuid_v4() {
  std::array<unsigned char, 16> bytes{};
  fill_random(bytes);
  // Only the version nibble and the two top variant bits are forced; the other 122 bits stay
  // random.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 hex digits, 36 characters in
    // all.
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kHex[bytes[i] >> 4]);
    text.push_back(kHex[bytes[i] & 0x0f]);
  }
  return text;
}

}  // namespace

std::string temp_dir() {
  const char* dir = std::getenv("TMPDIR");
  return dir ? std::string(dir) : std::string("/tmp");
}

std::string new_temp_file_path(std::string_view dir) {
  std::string path(dir);
  // "/tmp" gives "/tmp/vorn-fuse-…", and "/tmp/" is not doubled; an empty TMPDIR gives a name
  // relative to the working directory.
  if (!path.empty() && path.back() != '/') path.push_back('/');
  path += "vorn-fuse-";
  path += uuid_v4();
  return path;
}

std::string TempFileError::message() const { return std::system_category().message(os_error); }

std::string TempFileError::line() const {
  if (step == Step::create) return "failed to create backing file " + path + ": " + message();
  return "failed to unlink temporary backing file " + path + " after open: " + message();
}

Errno TempFileError::caller_errno() const {
  // For example ENOSPC is passed through as is, while ENOENT from a removed temporary directory
  // becomes EIO.
  switch (os_error) {
    case ENOSPC:
    case EDQUOT:
    case ENOMEM:
    case EMFILE:
    case ENFILE:
      return os_error;
    default:
      return EIO;
  }
}

Expected<OwnedFd, TempFileError> create_unlinked_temp_file() {
  std::string path = new_temp_file_path(temp_dir());
  OwnedFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, kPrivateFileMode));
  // errno is read right after the failed open, before anything else can overwrite it.
  if (!fd) return unexpected(TempFileError{TempFileError::Step::create, std::move(path), errno});
  if (::unlink(path.c_str()) != 0) {
    // Returning here drops fd, which closes the descriptor and leaves the named file on disk.
    return unexpected(TempFileError{TempFileError::Step::unlink, std::move(path), errno});
  }
  return fd;
}

}  // namespace vorn::interval
