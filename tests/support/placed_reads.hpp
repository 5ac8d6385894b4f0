// A reader's or writer's buffer placed `misalign` bytes past a page boundary. The kernel cuts a
// direct-I/O read or write into requests by the pages of the user's buffer, so where a buffer
// sits decides how many requests one call makes (a misaligned 1 MiB buffer makes two).
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace vorn::testing {

class PlacedBuffer {
 public:
  static constexpr std::size_t kPage = 4096;

  PlacedBuffer(std::size_t size, std::size_t misalign) {
    if (::posix_memalign(&base_, kPage, size + misalign + kPage) != 0) std::abort();
    data_ = static_cast<char*>(base_) + misalign;
  }
  ~PlacedBuffer() { std::free(base_); }
  PlacedBuffer(const PlacedBuffer&) = delete;
  PlacedBuffer& operator=(const PlacedBuffer&) = delete;

  char* data() { return data_; }
  std::string text(std::size_t n) const { return std::string(data_, n); }

 private:
  void* base_ = nullptr;
  char* data_ = nullptr;
};

// One positional read into a placed buffer.
struct PlacedRead {
  const char* name;
  std::uint64_t offset;
  std::size_t size;
  std::size_t misalign;  // of the reader's buffer within its page
};

// Reads each case through `fd` and checks its count and bytes against `content`, the file's.
inline void expect_placed_reads(int fd, const std::string& content, const std::vector<PlacedRead>& cases) {
  for (const PlacedRead& c : cases) {
    SCOPED_TRACE(c.name);
    PlacedBuffer buffer(c.size, c.misalign);
    const ssize_t got = ::pread(fd, buffer.data(), c.size, static_cast<off_t>(c.offset));
    const std::string expected = c.offset >= content.size() ? "" : content.substr(c.offset, c.size);
    ASSERT_EQ(got, static_cast<ssize_t>(expected.size())) << std::strerror(errno);
    EXPECT_TRUE(buffer.text(expected.size()) == expected) << "the bytes differ from the file's";
  }
}

// Reads at the edges of a READ reply's shape, in a file of `end` bytes (at least 4 MiB + 64 KiB):
// whole 1 MiB requests from aligned and misaligned buffers at aligned and unaligned offsets,
// replies of `threshold` bytes and one byte less, and reads crossing, at and past the end.
inline std::vector<PlacedRead> reply_edge_reads(std::uint64_t end, std::size_t threshold) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  return {
      {"aligned, 1 MiB", 0, kMiB, 0},
      // Two requests per read(), as a 1 MiB heap buffer makes them.
      {"misaligned buffer, 1 MiB", kMiB, kMiB, 3968},
      {"misaligned buffer, unaligned offset", 2 * kMiB + 100, kMiB, 16},
      {"unaligned offset, aligned buffer", 3 * kMiB + 1, kMiB, 0},
      {"the threshold", 7, threshold, 0},
      {"just below the threshold", 7, threshold - 1, 0},
      {"crossing the end of the file", end - threshold - 9, kMiB, 5},
      {"at the end of the file", end, kMiB, 0},
      {"past the end of the file", end + kMiB, kMiB, 0},
  };
}

}  // namespace vorn::testing
