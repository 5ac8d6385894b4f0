// Backing files: the unlinked temporary files that hold an open remote file's bytes while its
// session lives, and the record a session keeps for one.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "async/expected.hpp"

namespace vorn::transfer {
class DownloadCompletion;
}

namespace vorn::interval {

// Owns one file descriptor and closes it when dropped.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// What a session keeps for its backing file. Every user reads and writes the descriptor by
// position only, so nobody moves a file offset that another relies on.
struct BackingFile {
  // The file holds the whole remote body with the local writes on top. Never cleared again.
  bool complete = false;
  OwnedFd fd;
  // The download now filling the file. Its identity (not its contents) says which download
  // may still write into the file and finish it.
  std::shared_ptr<transfer::DownloadCompletion> active_download;
};

// The directory temporary files go to: TMPDIR as given when set (even empty), else "/tmp".
std::string temp_dir();

// "vorn-fuse-{uuid}" joined to `dir`, with a random version-4 UUID in lower-case hex.
std::string new_temp_file_path(std::string_view dir);

// Why a temporary file could not be made; `path` names it, `os_error` is the system's number.
struct TempFileError {
  enum class Step { create, unlink } step = Step::create;
  std::string path;
  int os_error = 0;
  // The system's text for `os_error`.
  std::string message() const;
};

// Creates a new file in the temporary directory (exclusively, read-write, 0600 so no other
// user can read a session's bytes, close-on-exec) and removes its name at once: its storage
// goes with the last descriptor. When the unlink fails the descriptor is closed and the file
// stays behind under its name.
Expected<OwnedFd, TempFileError> create_unlinked_temp_file();

}  // namespace vorn::interval
