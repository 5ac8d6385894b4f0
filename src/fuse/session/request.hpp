// Decoded kernel requests: one plain struct per opcode the session handles.
// Names and write data point into the request buffer and are valid only during the callback;
// copy them before handing the work to another thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include "base/expected.hpp"
#include "fuse/session/abi.hpp"

namespace vorn::fuse_session {

// Who asked, and on which worker (= descriptor) the request arrived.
struct RequestContext {
  uint64_t unique = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint32_t pid = 0;
  unsigned worker = 0;
};

struct Timespec {
  int64_t sec = 0;
  uint32_t nsec = 0;
  bool operator==(const Timespec&) const = default;
};

// A time given by the caller, or "now" (utimensat with UTIME_NOW).
struct TimeOrNow {
  bool now = false;
  Timespec time;
  bool operator==(const TimeOrNow&) const = default;
};

struct LookupRequest {
  uint64_t parent = 0;
  std::string_view name;
};
struct ForgetRequest {
  uint64_t ino = 0;
  uint64_t nlookup = 0;
};
struct BatchForgetRequest {
  uint32_t count = 0;
};
struct GetattrRequest {
  uint64_t ino = 0;
  std::optional<uint64_t> fh;
};
// Each optional is set exactly when its bit is in `valid`.
struct SetattrRequest {
  uint64_t ino = 0;
  uint32_t valid = 0;
  std::optional<uint32_t> mode;
  std::optional<uint32_t> uid;
  std::optional<uint32_t> gid;
  std::optional<uint64_t> size;
  std::optional<TimeOrNow> atime;
  std::optional<TimeOrNow> mtime;
  std::optional<Timespec> ctime;
  std::optional<uint64_t> fh;
  std::optional<uint64_t> lock_owner;
  bool kill_suidgid = false;
};
struct MknodRequest {
  uint64_t parent = 0;
  std::string_view name;
  uint32_t mode = 0;
  uint32_t rdev = 0;
  uint32_t umask = 0;
};
struct MkdirRequest {
  uint64_t parent = 0;
  std::string_view name;
  uint32_t mode = 0;
  uint32_t umask = 0;
};
struct UnlinkRequest {
  uint64_t parent = 0;
  std::string_view name;
};
struct RmdirRequest {
  uint64_t parent = 0;
  std::string_view name;
};
// RENAME and RENAME2 both decode to this; a plain RENAME has flags 0.
struct RenameRequest {
  uint64_t parent = 0;
  std::string_view name;
  uint64_t newparent = 0;
  std::string_view newname;
  uint32_t flags = 0;
};
struct OpenRequest {
  uint64_t ino = 0;
  int32_t flags = 0;
  uint32_t open_flags = 0;
};
struct ReadRequest {
  uint64_t ino = 0;
  uint64_t fh = 0;
  int64_t offset = 0;
  uint32_t size = 0;
  int32_t flags = 0;
  std::optional<uint64_t> lock_owner;
};
struct WriteRequest {
  uint64_t ino = 0;
  uint64_t fh = 0;
  int64_t offset = 0;
  std::span<const std::byte> data;
  uint32_t write_flags = 0;
  int32_t flags = 0;
  std::optional<uint64_t> lock_owner;
};
struct StatfsRequest {
  uint64_t ino = 0;
};
struct ReleaseRequest {
  uint64_t ino = 0;
  uint64_t fh = 0;
  int32_t flags = 0;
  bool flush = false;
  uint64_t lock_owner = 0;
};
struct FsyncRequest {
  uint64_t ino = 0;
  uint64_t fh = 0;
  bool datasync = false;
};
struct FlushRequest {
  uint64_t ino = 0;
  uint64_t fh = 0;
  uint64_t lock_owner = 0;
};
// flags holds flags2 in its upper half when the kernel set INIT_EXT.
struct InitRequest {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t max_readahead = 0;
  uint64_t flags = 0;
};
struct OpendirRequest {
  uint64_t ino = 0;
  int32_t flags = 0;
};
struct ReaddirRequest {
  uint64_t ino = 0;
  uint64_t fh = 0;
  int64_t offset = 0;
  uint32_t size = 0;
};
struct ReleasedirRequest {
  uint64_t ino = 0;
  uint64_t fh = 0;
  int32_t flags = 0;
};
struct CreateRequest {
  uint64_t parent = 0;
  std::string_view name;
  uint32_t mode = 0;
  uint32_t umask = 0;
  int32_t flags = 0;
};
struct InterruptRequest {
  uint64_t unique = 0;
};
struct FallocateRequest {
  uint64_t ino = 0;
  uint64_t fh = 0;
  int64_t offset = 0;
  int64_t length = 0;
  int32_t mode = 0;
};
struct DestroyRequest {};
// Any opcode this layer does not handle; answered ENOSYS unless the kernel expects no answer.
struct UnsupportedRequest {
  uint32_t opcode = 0;
};

using RequestBody =
    std::variant<LookupRequest, ForgetRequest, BatchForgetRequest, GetattrRequest, SetattrRequest,
                 MknodRequest, MkdirRequest, UnlinkRequest, RmdirRequest, RenameRequest,
                 OpenRequest, ReadRequest, WriteRequest, StatfsRequest, ReleaseRequest,
                 FsyncRequest, FlushRequest, InitRequest, OpendirRequest, ReaddirRequest,
                 ReleasedirRequest, CreateRequest, InterruptRequest, FallocateRequest,
                 DestroyRequest, UnsupportedRequest>;

struct Request {
  abi::InHeader header{};
  RequestBody body;
};

// Decodes one message as read from /dev/fuse. A message whose length disagrees with its header,
// whose fixed part is short or whose names lack their terminating NUL gives EINVAL.
Expected<Request, Errno> decode_request(std::span<const std::byte> message);

// FORGET, BATCH_FORGET, INTERRUPT and NOTIFY_REPLY are never answered.
bool expects_reply(uint32_t opcode);

}  // namespace vorn::fuse_session
