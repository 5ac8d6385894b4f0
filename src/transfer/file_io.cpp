/*
 * Positional whole-buffer I/O: write_all_at repeats pwrite and read_exact_at repeats pread, each
 * moving data forward and offset up by what one call handled until size reaches zero.
 */
#include "transfer/file_io.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/os_error.hpp"
#include "base/to_errno.hpp"

namespace vorn::transfer {

bool write_all_at(int fd, const char* data, std::size_t size, std::uint64_t offset, WriteFailure& failure) {
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(offset));
    if (n < 0) {
      // An interrupted call moved no bytes, so the same request is simply repeated.
      if (errno == EINTR) continue;
      failure = {errno, os_error_message(errno)};
      return false;
    }
    // A zero-byte write with bytes still left would loop forever, so it fails; os_error 0 marks
    // that no errno describes it.
    if (n == 0) {
      failure = {0, "failed to write whole buffer"};
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

int read_exact_at(int fd, char* data, std::size_t size, std::uint64_t offset) {
  while (size > 0) {
    const ssize_t n = ::pread(fd, data, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return to_errno(errno);
    }
    if (n == 0) return EIO;  // the file ends before the part does
    data += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return 0;
}

}  // namespace vorn::transfer
