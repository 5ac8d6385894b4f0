// Request decoding: fixed structs are copied out (the buffer need not be aligned), names and
// write data are views into the buffer.
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "fuse/session/request.hpp"

namespace vorn::fuse_session {
namespace {

// A cursor that consumes the message from the front. Each take either succeeds and advances past
// what it read, or fails and leaves the cursor where it was.
class Reader {
 public:
  explicit Reader(std::span<const std::byte> bytes) : rest_(bytes) {}

  template <class T>
  bool take(T& out) {
    if (rest_.size() < sizeof(T)) return false;
    std::memcpy(&out, rest_.data(), sizeof(T));
    rest_ = rest_.subspan(sizeof(T));
    return true;
  }

  // A NUL-terminated name; the view excludes the NUL.
  bool take_name(std::string_view& out) {
    // Searches only the remaining bytes, so a name whose NUL is not inside the message fails
    // instead of reading past its end.
    const void* nul = std::memchr(rest_.data(), 0, rest_.size());
    if (nul == nullptr) return false;
    const auto len = static_cast<size_t>(static_cast<const std::byte*>(nul) - rest_.data());
    out = std::string_view(reinterpret_cast<const char*>(rest_.data()), len);
    // Also skips the NUL, so a second take_name starts on the next string. For example, "a\0b\0"
    // yields "a" and then "b".
    rest_ = rest_.subspan(len + 1);
    return true;
  }

  // The view aliases the message, so it is valid only as long as the message buffer stays alive.
  bool take_bytes(size_t n, std::span<const std::byte>& out) {
    if (rest_.size() < n) return false;
    out = rest_.first(n);
    rest_ = rest_.subspan(n);
    return true;
  }

  size_t remaining() const { return rest_.size(); }

 private:
  std::span<const std::byte> rest_;
};

// Every decoding failure is reported to the kernel as EINVAL.
Unexpected<Errno> malformed() { return unexpected(EINVAL); }

// The lock owner counts only when the kernel set the matching flag bit; otherwise the raw field's
// bytes are ignored.
std::optional<uint64_t> lock_owner_if(bool present, uint64_t owner) {
  if (!present) return std::nullopt;
  return owner;
}

Expected<RequestBody, Errno> decode_setattr(uint64_t ino, Reader& in) {
  abi::SetattrIn raw{};
  if (!in.take(raw)) return malformed();
  SetattrRequest r;
  r.ino = ino;
  // valid is also kept whole, so bits that are not decoded below stay visible to the handler.
  r.valid = raw.valid;
  // Only fields whose bit is set in valid are copied into the optional members; the others stay
  // empty even when raw holds nonzero values.
  const auto has = [&](uint32_t bit) { return (raw.valid & bit) != 0; };
  if (has(abi::kFattrMode)) r.mode = raw.mode;
  if (has(abi::kFattrUid)) r.uid = raw.uid;
  if (has(abi::kFattrGid)) r.gid = raw.gid;
  if (has(abi::kFattrSize)) r.size = raw.size;
  if (has(abi::kFattrAtime)) {
    // The NOW bit is stored next to the given time so the handler can use the current time
    // instead; the raw time is copied either way.
    r.atime = TimeOrNow{has(abi::kFattrAtimeNow),
                        {static_cast<int64_t>(raw.atime), raw.atimensec}};
  }
  if (has(abi::kFattrMtime)) {
    r.mtime = TimeOrNow{has(abi::kFattrMtimeNow),
                        {static_cast<int64_t>(raw.mtime), raw.mtimensec}};
  }
  if (has(abi::kFattrCtime)) r.ctime = Timespec{static_cast<int64_t>(raw.ctime), raw.ctimensec};
  if (has(abi::kFattrFh)) r.fh = raw.fh;
  if (has(abi::kFattrLockOwner)) r.lock_owner = raw.lock_owner;
  // Always assigned, true or false, unlike the optional members above.
  r.kill_suidgid = has(abi::kFattrKillSuidgid);
  return RequestBody{r};
}

Expected<RequestBody, Errno> decode_init(Reader& in) {
  // Kernels before 7.36 send only major, minor, max_readahead and flags.
  abi::InitIn raw{};
  // A body shorter than the old four-field form is rejected. A longer one is copied only up to
  // sizeof(raw), and fields the kernel did not send stay zero from raw{}.
  if (in.remaining() < abi::kInitInShortSize) return malformed();
  const size_t n = std::min(in.remaining(), sizeof(raw));
  std::span<const std::byte> bytes;
  (void)in.take_bytes(n, bytes);
  std::memcpy(&raw, bytes.data(), n);
  InitRequest r{raw.major, raw.minor, raw.max_readahead, raw.flags};
  // flags2 is used only when the copied bytes reach past it and the kernel set kInitExt.
  if (n >= offsetof(abi::InitIn, flags2) + sizeof(raw.flags2) && (raw.flags & abi::cap::kInitExt)) {
    // flags2 becomes the upper half of the 64-bit flags; for example, flags2 bit 0 becomes bit 32.
    r.flags |= static_cast<uint64_t>(raw.flags2) << 32;
  }
  return RequestBody{r};
}

// Each opcode reads its fixed struct and then any NUL-terminated names, in the order the kernel
// lays them out. A short struct or a name without a NUL gives EINVAL. Bytes left over after what
// an opcode needs are ignored.
Expected<RequestBody, Errno> decode_body(const abi::InHeader& h, Reader& in) {
  using abi::Opcode;
  const uint64_t node = h.nodeid;
  // Opcodes without a case here, including ones this enum does not name, reach the default branch.
  switch (static_cast<Opcode>(h.opcode)) {
    case Opcode::lookup: {
      LookupRequest r{node, {}};
      if (!in.take_name(r.name)) return malformed();
      return RequestBody{r};
    }
    case Opcode::forget: {
      abi::ForgetIn raw{};
      if (!in.take(raw)) return malformed();
      // nlookup is the number of lookups the kernel asks to drop for the node.
      return RequestBody{ForgetRequest{node, raw.nlookup}};
    }
    case Opcode::batch_forget: {
      abi::BatchForgetIn raw{};
      if (!in.take(raw)) return malformed();
      // Only the count is decoded; the forget records that follow the struct stay unread.
      return RequestBody{BatchForgetRequest{raw.count}};
    }
    case Opcode::getattr: {
      abi::GetattrIn raw{};
      if (!in.take(raw)) return malformed();
      GetattrRequest r{node, std::nullopt};
      // The handle is filled in only when kGetattrFh is set in getattr_flags.
      if (raw.getattr_flags & abi::kGetattrFh) r.fh = raw.fh;
      return RequestBody{r};
    }
    case Opcode::setattr:
      return decode_setattr(node, in);
    case Opcode::mknod: {
      abi::MknodIn raw{};
      MknodRequest r;
      // The fixed struct comes before the name; a failure in either step rejects the whole
      // request.
      if (!in.take(raw) || !in.take_name(r.name)) return malformed();
      r.parent = node;
      r.mode = raw.mode;
      r.rdev = raw.rdev;
      r.umask = raw.umask;
      return RequestBody{r};
    }
    case Opcode::mkdir: {
      abi::MkdirIn raw{};
      MkdirRequest r;
      if (!in.take(raw) || !in.take_name(r.name)) return malformed();
      r.parent = node;
      r.mode = raw.mode;
      r.umask = raw.umask;
      return RequestBody{r};
    }
    case Opcode::unlink: {
      UnlinkRequest r{node, {}};
      if (!in.take_name(r.name)) return malformed();
      return RequestBody{r};
    }
    case Opcode::rmdir: {
      RmdirRequest r{node, {}};
      if (!in.take_name(r.name)) return malformed();
      return RequestBody{r};
    }
    case Opcode::rename: {
      abi::RenameIn raw{};
      RenameRequest r;
      // The old name comes first and the new name second. newdir is the node id of the target
      // parent.
      if (!in.take(raw) || !in.take_name(r.name) || !in.take_name(r.newname)) return malformed();
      r.parent = node;
      r.newparent = raw.newdir;
      return RequestBody{r};
    }
    // Same layout as rename plus flags. A plain rename leaves flags as RequestBody's RenameRequest
    // initializes them.
    case Opcode::rename2: {
      abi::Rename2In raw{};
      RenameRequest r;
      if (!in.take(raw) || !in.take_name(r.name) || !in.take_name(r.newname)) return malformed();
      r.parent = node;
      r.newparent = raw.newdir;
      r.flags = raw.flags;
      return RequestBody{r};
    }
    case Opcode::open: {
      abi::OpenIn raw{};
      if (!in.take(raw)) return malformed();
      // The kernel's open flags are passed on as a signed int, the way open(2) flags are.
      return RequestBody{OpenRequest{node, static_cast<int32_t>(raw.flags), raw.open_flags}};
    }
    case Opcode::read: {
      abi::ReadIn raw{};
      if (!in.take(raw)) return malformed();
      return RequestBody{ReadRequest{node, raw.fh, static_cast<int64_t>(raw.offset), raw.size,
                                     static_cast<int32_t>(raw.flags),
                                     lock_owner_if(raw.read_flags & abi::kReadLockOwner,
                                                   raw.lock_owner)}};
    }
    case Opcode::write: {
      abi::WriteIn raw{};
      WriteRequest r;
      // Exactly raw.size bytes of data are taken. Fewer remaining gives EINVAL, and any bytes
      // beyond them are ignored.
      if (!in.take(raw) || !in.take_bytes(raw.size, r.data)) return malformed();
      r.ino = node;
      r.fh = raw.fh;
      r.offset = static_cast<int64_t>(raw.offset);
      r.write_flags = raw.write_flags;
      r.flags = static_cast<int32_t>(raw.flags);
      r.lock_owner = lock_owner_if(raw.write_flags & abi::kWriteLockOwner, raw.lock_owner);
      return RequestBody{r};
    }
    case Opcode::statfs:
      // STATFS carries no body, so nothing is read.
      return RequestBody{StatfsRequest{node}};
    case Opcode::release: {
      abi::ReleaseIn raw{};
      if (!in.take(raw)) return malformed();
      return RequestBody{ReleaseRequest{node, raw.fh, static_cast<int32_t>(raw.flags),
                                        (raw.release_flags & abi::kReleaseFlush) != 0,
                                        raw.lock_owner}};
    }
    case Opcode::fsync: {
      abi::FsyncIn raw{};
      if (!in.take(raw)) return malformed();
      // Only the fdatasync bit of fsync_flags is kept, as a bool.
      return RequestBody{FsyncRequest{node, raw.fh, (raw.fsync_flags & abi::kFsyncFdatasync) != 0}};
    }
    case Opcode::flush: {
      abi::FlushIn raw{};
      if (!in.take(raw)) return malformed();
      return RequestBody{FlushRequest{node, raw.fh, raw.lock_owner}};
    }
    case Opcode::init:
      return decode_init(in);
    case Opcode::opendir: {
      abi::OpenIn raw{};
      if (!in.take(raw)) return malformed();
      return RequestBody{OpendirRequest{node, static_cast<int32_t>(raw.flags)}};
    }
    case Opcode::readdir: {
      abi::ReadIn raw{};
      if (!in.take(raw)) return malformed();
      // READDIR uses READ's input struct; only node, fh, offset and size are kept.
      return RequestBody{ReaddirRequest{node, raw.fh, static_cast<int64_t>(raw.offset), raw.size}};
    }
    case Opcode::releasedir: {
      abi::ReleaseIn raw{};
      if (!in.take(raw)) return malformed();
      return RequestBody{ReleasedirRequest{node, raw.fh, static_cast<int32_t>(raw.flags)}};
    }
    case Opcode::create: {
      abi::CreateIn raw{};
      CreateRequest r;
      if (!in.take(raw) || !in.take_name(r.name)) return malformed();
      r.parent = node;
      r.mode = raw.mode;
      r.umask = raw.umask;
      r.flags = static_cast<int32_t>(raw.flags);
      return RequestBody{r};
    }
    case Opcode::interrupt: {
      abi::InterruptIn raw{};
      if (!in.take(raw)) return malformed();
      // The unique carried here names the request to interrupt, not this message.
      return RequestBody{InterruptRequest{raw.unique}};
    }
    case Opcode::fallocate: {
      abi::FallocateIn raw{};
      if (!in.take(raw)) return malformed();
      return RequestBody{FallocateRequest{node, raw.fh, static_cast<int64_t>(raw.offset),
                                          static_cast<int64_t>(raw.length),
                                          static_cast<int32_t>(raw.mode)}};
    }
    case Opcode::destroy:
      return RequestBody{DestroyRequest{}};
    default:
      // Returned as a value rather than an error, so dispatch can decide whether to answer ENOSYS.
      return RequestBody{UnsupportedRequest{h.opcode}};
  }
}

}  // namespace

// These four opcodes never get a reply; every other opcode, named in the enum or not, does.
bool expects_reply(uint32_t opcode) {
  using abi::Opcode;
  switch (static_cast<Opcode>(opcode)) {
    case Opcode::forget:
    case Opcode::batch_forget:
    case Opcode::interrupt:
    case Opcode::notify_reply:
      return false;
    default:
      return true;
  }
}

Expected<Request, Errno> decode_request(std::span<const std::byte> message) {
  Request req;
  Reader head(message);
  if (!head.take(req.header)) return malformed();
  // The header's len must equal the bytes actually received, so a truncated or padded message is
  // rejected instead of parsed.
  if (req.header.len != message.size()) return malformed();
  // Request extensions (security contexts) trail the body; we never ask for them.
  const size_t ext = size_t{req.header.total_extlen} * 8;
  // Cannot underflow, because the header take above proved at least a header's worth of bytes.
  const size_t body_len = message.size() - sizeof(abi::InHeader);
  // total_extlen counts 8-byte units; for example, 2 means the last 16 bytes are cut off before
  // the body is parsed.
  if (ext > body_len) return malformed();
  // The body reader sees only the operation's own bytes, so a name search cannot run into the
  // extensions.
  Reader in(message.subspan(sizeof(abi::InHeader), body_len - ext));
  auto body = decode_body(req.header, in);
  if (!body) return unexpected(body.error());
  req.body = std::move(*body);
  return req;
}

}  // namespace vorn::fuse_session
