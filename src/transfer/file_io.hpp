// Positional reads and writes of whole buffers, as transfers and backing files do them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vorn::transfer {

// Writes all of `size` bytes at `offset`, repeating short and interrupted writes. On failure
// gives the OS error number (0 when nothing at all was written, which has none) and its text.
struct WriteFailure {
  int os_error = 0;
  std::string text;
};
bool write_all_at(int fd, const char* data, std::size_t size, std::uint64_t offset, WriteFailure& failure);

// Reads exactly `size` bytes at `offset`; the end of the file first is a failure (EIO).
// Gives 0 or the errno.
int read_exact_at(int fd, char* data, std::size_t size, std::uint64_t offset);

}  // namespace vorn::transfer
