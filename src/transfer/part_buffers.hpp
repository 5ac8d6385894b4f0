// The memory of the upload parts in flight. A part takes a buffer for its whole life (every
// attempt reads its pieces into it) and hands it back when it is over, and the next part takes
// that one: the buffers in use never outnumber the parts in flight. A fresh buffer pays a page
// fault for every 4 KiB on first touch; reused buffers pay it once per upload, not once per
// part. Buffers are not zeroed, since a part's reads fill what it sends.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace vorn::transfer {

class PartBuffers : public std::enable_shared_from_this<PartBuffers> {
 public:
  // Every buffer holds `buffer_size` bytes.
  static std::shared_ptr<PartBuffers> make(std::size_t buffer_size);

  // One buffer, lent until the lease is dropped.
  class Lease {
   public:
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    // The first `size` bytes (at most the buffer size).
    std::span<char> first(std::size_t size) const { return {bytes_.get(), size}; }

   private:
    friend class PartBuffers;
    Lease(std::shared_ptr<PartBuffers> owner, std::unique_ptr<char[]> bytes)
        : owner_(std::move(owner)), bytes_(std::move(bytes)) {}
    std::shared_ptr<PartBuffers> owner_;
    std::unique_ptr<char[]> bytes_;
  };

  // A buffer handed back earlier, or a new one when none is idle.
  Lease take();

  std::size_t buffer_size() const { return buffer_size_; }

 private:
  explicit PartBuffers(std::size_t buffer_size) : buffer_size_(buffer_size) {}
  void give_back(std::unique_ptr<char[]> bytes);

  const std::size_t buffer_size_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<char[]>> idle_;
};

}  // namespace vorn::transfer
