// A reader's or writer's buffer placed `misalign` bytes past a page boundary. The kernel cuts a
// direct-I/O read or write into requests by the pages of the user's buffer, so where a buffer
// sits decides how many requests one call makes (a misaligned 1 MiB buffer makes two).
#pragma once

#include <cstddef>
#include <cstdlib>
#include <string>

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

}  // namespace vorn::testing
