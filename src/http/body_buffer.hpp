// The bytes of a response body read whole, for bodies that may run to tens of MiB (a listing of
// 100,000 children is about 30 MiB).
//
// Grown without zero-filling what the read overwrites anyway, and (through realloc) without
// copying what it holds once it is large enough for the allocator to map it on its own.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace vorn::http {

class BodyBuffer {
 public:
  BodyBuffer() = default;
  BodyBuffer(BodyBuffer&& other) noexcept;
  BodyBuffer& operator=(BodyBuffer&& other) noexcept;
  BodyBuffer(const BodyBuffer&) = delete;
  BodyBuffer& operator=(const BodyBuffer&) = delete;
  ~BodyBuffer();

  std::string_view view() const { return {data_, size_}; }
  std::size_t size() const { return size_; }
  // Room for at least `at_least` more bytes after the ones held (contents unspecified); fill a
  // prefix of it and `commit` that many. Throws std::bad_alloc when no memory can be had.
  std::span<char> spare(std::size_t at_least);
  void commit(std::size_t n) { size_ += n; }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace vorn::http
