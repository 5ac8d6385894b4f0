// Opening files: the only place where file sessions and file handles are made.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "base/expected.hpp"
#include "fs/node_attr.hpp"
#include "interval/temp_file.hpp"

namespace vorn::fs {

struct FsState;
class SessionLock;

// Linux open flags that decide what an open may do.
inline constexpr std::int32_t kOpenWriteOnly = 0x1;
inline constexpr std::int32_t kOpenReadWrite = 0x2;
inline constexpr std::int32_t kOpenTruncate = 0x200;
// Refused on a read-only mount: O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND.
inline constexpr std::int32_t kOpenWritingMask = 0x643;
// Any of these keeps an open off the passthrough road: O_WRONLY | O_RDWR | O_TRUNC.
inline constexpr std::int32_t kOpenNotPassthroughMask = 0x203;

// What a front end requires of an open beside opens the core cannot see (the kernel's
// passthrough registrations).
struct OpenConditions {
  // When set, the open must share this live session: an open whose path, node and version lead
  // to any other session, or to none (also when this is null), is refused with EBUSY before
  // anything is made or changed.
  std::optional<std::shared_ptr<SessionLock>> only_session;
  // The new handle can change the backing file without the core seeing it (unseen_writes.hpp).
  // Only for a session with a backing file, as `only_session` has.
  bool unseen_writes = false;
};

// A successful open: the new handle, already in the table. On the passthrough road
// `passthrough_fd` holds a close-on-exec duplicate of the session's complete backing file,
// which the caller owns (and closes by dropping it).
struct OpenedFile {
  std::uint64_t fh = 0;
  OwnedFd passthrough_fd;
  bool passthrough() const { return static_cast<bool>(passthrough_fd); }
};

// Opens inode `ino` with the kernel's flags: shares the live session of the same path, node and
// version or makes one, registers a new handle, truncates on O_TRUNC, and on the passthrough
// road (granted by the kernel, flags & 0x203 zero) downloads the whole body before returning.
// EPERM on a read-only mount for flags & 0x643 (before any lookup); ENOENT for a path absent
// remotely; EISDIR for a directory; EBUSY for an open that `conditions` refuse. A failure after
// the handle was made releases it again. Span "fs:open" {ino, flags}.
boost::asio::awaitable<Expected<OpenedFile, Errno>> open(FsState& state, Ino ino, std::int32_t flags,
                                                         OpenConditions conditions = {});

}  // namespace vorn::fs
