// A shared writable mapping of a file beside a passthrough reader of it, and the ways of storing
// through one that change no stamp (size, times) of the program's backing file. Such a mapping
// maps the backing file itself, so its stores reach no handler of the program; each must still
// reach the store by the last close of the file. Used on the adapter's mount and on the
// program's.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "base/owned_fd.hpp"

namespace vorn::testing {

// One O_RDWR descriptor of a file and a shared writable mapping of all of it; both go with it.
class SharedMapping {
 public:
  explicit SharedMapping(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_CLOEXEC)) {
    struct stat st{};
    if (!fd_ || ::fstat(fd_.get(), &st) != 0) {
      failure_ = errno;
      return;
    }
    size_ = static_cast<std::size_t>(st.st_size);
    void* at = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_.get(), 0);
    if (at == MAP_FAILED) {
      failure_ = errno;
      return;
    }
    bytes_ = static_cast<char*>(at);
  }
  SharedMapping(const SharedMapping&) = delete;
  SharedMapping& operator=(const SharedMapping&) = delete;
  ~SharedMapping() { unmap(); }

  // 0, or the errno of the open or the mmap.
  int failure() const { return failure_; }
  void store(std::size_t at, const std::string& bytes) { std::memcpy(bytes_ + at, bytes.data(), bytes.size()); }
  char load(std::size_t at) const { return *static_cast<volatile const char*>(bytes_ + at); }
  int fsync() { return ::fsync(fd_.get()) == 0 ? 0 : errno; }
  // Closes the descriptor here; the mapping lives on. close(2)'s errno, or 0.
  int close() {
    if (!fd_) return 0;
    return ::close(fd_.release()) == 0 ? 0 : errno;
  }
  void unmap() {
    if (bytes_ != nullptr) ::munmap(bytes_, size_);
    bytes_ = nullptr;
  }

 private:
  OwnedFd fd_;
  std::size_t size_ = 0;
  char* bytes_ = nullptr;
  int failure_ = 0;
};

// What the mapped file holds before the stores.
inline constexpr const char* kMappedOriginal = "line one\n";

struct MappingStoreCase {
  const char* label;
  // Backing files on tmpfs (TMPDIR=/dev/shm), whose shared pages take no write fault.
  bool backing_on_tmpfs;
  // Stores through a mapping of the file; 0 or the errno of a failed call. `writer_released`
  // waits until the program has released the mapping's own file handle; false when it never did.
  std::function<int(SharedMapping&, const std::function<bool()>& writer_released)> stores;
  std::string expected;
  // The store holds `expected` once the mapping's descriptor is closed, before the reader's.
  bool stored_at_writer_close;
};

inline void PrintTo(const MappingStoreCase& c, std::ostream* os) { *os << c.label; }

inline std::vector<MappingStoreCase> mapping_store_cases() {
  return {
      // The second store hits a page that is still dirty: no new write fault.
      {"store_fsync_store", false,
       [](SharedMapping& m, const auto&) {
         m.store(5, "ONE");
         if (int failed = m.fsync()) return failed;
         m.store(0, "LINE");
         m.unmap();
         return m.close();
       },
       "LINE ONE\n", true},
      // The writer's handle is released before the store; the mapping lives on.
      {"store_after_close", false,
       [](SharedMapping& m, const auto& writer_released) {
         if (int failed = m.close()) return failed;
         if (!writer_released()) return ETIMEDOUT;
         m.store(5, "ONE");
         m.unmap();
         return 0;
       },
       "line ONE\n", false},
      // A read fault maps a tmpfs page writable at once, so the store after it faults no more.
      {"load_then_store_on_tmpfs", true,
       [](SharedMapping& m, const auto&) {
         if (m.load(5) != 'o') return EIO;
         m.store(5, "ONE");
         m.unmap();
         return m.close();
       },
       "line ONE\n", true},
      // Loads alone change nothing, and nothing is uploaded.
      {"loads_only_on_tmpfs", true,
       [](SharedMapping& m, const auto&) {
         if (m.load(0) != 'l') return EIO;
         m.unmap();
         return m.close();
       },
       kMappedOriginal, true},
  };
}

}  // namespace vorn::testing
