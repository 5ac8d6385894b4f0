/*
 * Turns the session's attribute, entry, open and statfs values into the kernel's wire structs,
 * packs directory entries into a bounded byte buffer, and frames a body behind an out header.
 * Timeouts are split into whole seconds plus a nanosecond remainder, and file kinds become mode or
 * dirent type bits. Every output struct starts zero-initialized, so fields left unset go out as
 * zero.
 */
#include "fuse/session/codec.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cstring>

namespace vorn::fuse_session {
namespace {

struct Split {
  uint64_t sec;
  uint32_t nsec;
};

Split split(std::chrono::nanoseconds d) {
  // Zero or negative durations are sent as 0 s and 0 ns. Otherwise, for example, 1500 ms splits
  // into 1 s and 500000000 ns.
  if (d.count() <= 0) return {0, 0};
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  return {static_cast<uint64_t>(secs.count()), static_cast<uint32_t>((d - secs).count())};
}

}  // namespace

uint32_t mode_of(FileKind kind, uint32_t perm) {
  // Starts as a regular file, so a kind value outside the listed ones still gets a type.
  uint32_t type = S_IFREG;
  switch (kind) {
    case FileKind::directory: type = S_IFDIR; break;
    case FileKind::regular_file: type = S_IFREG; break;
    case FileKind::symlink: type = S_IFLNK; break;
    case FileKind::named_pipe: type = S_IFIFO; break;
    case FileKind::char_device: type = S_IFCHR; break;
    case FileKind::block_device: type = S_IFBLK; break;
    case FileKind::socket: type = S_IFSOCK; break;
  }
  // Keeps only the permission, setuid, setgid and sticky bits of perm, so type bits inside perm
  // cannot override the kind. For example, directory with perm 040755 gives S_IFDIR | 0755.
  return type | (perm & 07777);
}

uint32_t dirent_type_of(FileKind kind) {
  switch (kind) {
    case FileKind::directory: return DT_DIR;
    case FileKind::regular_file: return DT_REG;
    case FileKind::symlink: return DT_LNK;
    case FileKind::named_pipe: return DT_FIFO;
    case FileKind::char_device: return DT_CHR;
    case FileKind::block_device: return DT_BLK;
    case FileKind::socket: return DT_SOCK;
  }
  // Reached only for a value that matches none of the enumerators.
  return DT_UNKNOWN;
}

abi::Attr encode_attr(const Attr& a) {
  abi::Attr out{};
  out.ino = a.ino;
  out.size = a.size;
  out.blocks = a.blocks;
  // Seconds go to the unsigned wire field by conversion, so a negative time keeps its two's
  // complement bit pattern.
  out.atime = static_cast<uint64_t>(a.atime.sec);
  out.mtime = static_cast<uint64_t>(a.mtime.sec);
  out.ctime = static_cast<uint64_t>(a.ctime.sec);
  out.atimensec = a.atime.nsec;
  out.mtimensec = a.mtime.nsec;
  out.ctimensec = a.ctime.nsec;
  out.mode = mode_of(a.kind, a.perm);
  out.nlink = a.nlink;
  out.uid = a.uid;
  out.gid = a.gid;
  out.rdev = a.rdev;
  out.blksize = a.blksize;
  out.flags = a.flags;
  return out;
}

abi::EntryOut encode_entry(const Entry& e) {
  abi::EntryOut out{};
  out.nodeid = e.ino;
  out.generation = e.generation;
  const Split entry = split(e.entry_valid);
  const Split attr = split(e.attr_valid);
  out.entry_valid = entry.sec;
  out.entry_valid_nsec = entry.nsec;
  out.attr_valid = attr.sec;
  out.attr_valid_nsec = attr.nsec;
  out.attr = encode_attr(e.attr);
  return out;
}

abi::AttrOut encode_attr_out(const Attr& attr, std::chrono::nanoseconds valid) {
  abi::AttrOut out{};
  const Split v = split(valid);
  out.attr_valid = v.sec;
  out.attr_valid_nsec = v.nsec;
  out.attr = encode_attr(attr);
  return out;
}

abi::OpenOut encode_open(uint64_t fh, uint32_t open_flags, int32_t backing_id) {
  return abi::OpenOut{fh, open_flags, backing_id};
}

abi::StatfsOut encode_statfs(const StatfsInfo& s) {
  abi::StatfsOut out{};
  out.st.blocks = s.blocks;
  out.st.bfree = s.bfree;
  out.st.bavail = s.bavail;
  out.st.files = s.files;
  out.st.ffree = s.ffree;
  out.st.bsize = s.bsize;
  out.st.namelen = s.namelen;
  out.st.frsize = s.frsize;
  return out;
}

bool DirentBuffer::add(uint64_t ino, int64_t next_offset, FileKind kind, std::string_view name) {
  // need is the whole record size from abi::dirent_size, including the name and the padding that
  // resize zero-fills.
  const size_t need = abi::dirent_size(static_cast<uint32_t>(name.size()));
  // Written as room left rather than a sum: size never exceeds capacity_, so the subtraction
  // cannot wrap. An entry that would overflow leaves the buffer unchanged.
  if (need > capacity_ - bytes_.size()) return false;
  const size_t at = bytes_.size();
  bytes_.resize(at + need);  // zero-fills the padding
  // next_offset is stored as its unsigned bit pattern in the record's offset field.
  abi::Dirent d{ino, static_cast<uint64_t>(next_offset), static_cast<uint32_t>(name.size()),
                dirent_type_of(kind)};
  std::memcpy(bytes_.data() + at, &d, sizeof(d));
  // The name follows the fixed header without a NUL; the bytes after it stay zero from the resize.
  std::memcpy(bytes_.data() + at + abi::kDirentHeaderSize, name.data(), name.size());
  return true;
}

std::vector<std::byte> encode_message(uint64_t unique, int32_t error,
                                      std::span<const std::byte> body) {
  // The length field counts the header itself plus the body, so it equals the size of the whole
  // buffer built below.
  abi::OutHeader h{static_cast<uint32_t>(sizeof(abi::OutHeader) + body.size()), error, unique};
  std::vector<std::byte> out(sizeof(h) + body.size());
  std::memcpy(out.data(), &h, sizeof(h));
  // An empty span's data pointer may be null, so memcpy is skipped for an empty body.
  if (!body.empty()) std::memcpy(out.data() + sizeof(h), body.data(), body.size());
  return out;
}

}  // namespace vorn::fuse_session
