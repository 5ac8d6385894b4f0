// Private unlinked temporary files (the backing files of sessions, the zero-filled upload
// file).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/expected.hpp"
#include "base/owned_fd.hpp"

namespace vorn::interval {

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
  // The operator's line for the failure: its step, the path and the system's text.
  std::string line() const;
  // The errno for the operation that needed the file. A full disk or too many open files says
  // something true to the caller; any other failure is of the temporary directory itself, and
  // its own errno would speak of the caller's file: ENOENT that it is gone (answered ESTALE to an
  // open), EACCES that the caller may not use it, EROFS that the mount is read-only. Those are EIO.
  Errno caller_errno() const;
};

// Creates a new file in the temporary directory (exclusively, read-write, 0600 so no other
// user can read a session's bytes, close-on-exec) and removes its name at once: its storage
// goes with the last descriptor. When the unlink fails the descriptor is closed and the file
// stays behind under its name.
Expected<OwnedFd, TempFileError> create_unlinked_temp_file();

}  // namespace vorn::interval
