// Wire structures of the kernel's FUSE protocol, written out here so that the layer can speak
// protocol 7.40+ (passthrough, backing ids) while the system header only knows 7.38.
// abi_check.cpp compares every structure the system header has with these, field by field.
#pragma once

#include <cstdint>

namespace vorn::fuse_session::abi {

// The protocol version this layer speaks; it goes with kKernelMinor into the major and minor words
// of InitOut.
inline constexpr uint32_t kKernelMajor = 7;
// The lowest minor that carries passthrough; the kernel uses the smaller of its minor and ours.
inline constexpr uint32_t kKernelMinor = 40;
// Oldest kernel protocol whose request layouts the decoder reads (mknod_in with umask).
inline constexpr uint32_t kOldestKernelMinor = 12;
// Node id of the mount's root in InHeader::nodeid; other ids come from the filesystem's own
// replies, as EntryOut::nodeid.
inline constexpr uint64_t kRootId = 1;

// Request codes as carried in InHeader::opcode, in the kernel's numbering; numbers with no
// enumerator here, such as 7 and 19, have no named case.
enum class Opcode : uint32_t {
  lookup = 1,
  forget = 2,
  getattr = 3,
  setattr = 4,
  readlink = 5,
  symlink = 6,
  mknod = 8,
  mkdir = 9,
  unlink = 10,
  rmdir = 11,
  rename = 12,
  link = 13,
  open = 14,
  read = 15,
  write = 16,
  statfs = 17,
  release = 18,
  fsync = 20,
  setxattr = 21,
  getxattr = 22,
  listxattr = 23,
  removexattr = 24,
  flush = 25,
  init = 26,
  opendir = 27,
  readdir = 28,
  releasedir = 29,
  fsyncdir = 30,
  getlk = 31,
  setlk = 32,
  setlkw = 33,
  access = 34,
  create = 35,
  interrupt = 36,
  bmap = 37,
  destroy = 38,
  ioctl = 39,
  poll = 40,
  notify_reply = 41,
  batch_forget = 42,
  fallocate = 43,
  readdirplus = 44,
  rename2 = 45,
  lseek = 46,
  copy_file_range = 47,
};

// Codes of messages sent to the kernel unasked; they travel in OutHeader::error with a unique of
// 0, hence the signed type.
enum class NotifyCode : int32_t {
  inval_inode = 2,
  inval_entry = 3,
};

// INIT capability bits, as one 64-bit set: bits 32..63 travel in flags2 (needs kInitExt).
namespace cap {
// Worked split: kPassthrough at bit 37 reaches the kernel as bit 5 of flags2, while kAsyncRead at
// bit 0 stays in flags.
inline constexpr uint64_t kAsyncRead = 1ull << 0;
inline constexpr uint64_t kPosixLocks = 1ull << 1;
inline constexpr uint64_t kAtomicOTrunc = 1ull << 3;
inline constexpr uint64_t kExportSupport = 1ull << 4;
inline constexpr uint64_t kBigWrites = 1ull << 5;
inline constexpr uint64_t kDontMask = 1ull << 6;
inline constexpr uint64_t kSpliceWrite = 1ull << 7;
inline constexpr uint64_t kSpliceMove = 1ull << 8;
inline constexpr uint64_t kSpliceRead = 1ull << 9;
inline constexpr uint64_t kFlockLocks = 1ull << 10;
inline constexpr uint64_t kAutoInvalData = 1ull << 12;
inline constexpr uint64_t kDoReaddirplus = 1ull << 13;
inline constexpr uint64_t kReaddirplusAuto = 1ull << 14;
inline constexpr uint64_t kAsyncDio = 1ull << 15;
inline constexpr uint64_t kWritebackCache = 1ull << 16;
inline constexpr uint64_t kParallelDirops = 1ull << 18;
inline constexpr uint64_t kMaxPages = 1ull << 22;
inline constexpr uint64_t kInitExt = 1ull << 30;
inline constexpr uint64_t kPassthrough = 1ull << 37;
}  // namespace cap

// Bits of SetattrIn::valid, each saying which field of that request carries a value to apply; the
// two *Now bits ask for the current time instead of the given one.
inline constexpr uint32_t kFattrMode = 1u << 0;
inline constexpr uint32_t kFattrUid = 1u << 1;
inline constexpr uint32_t kFattrGid = 1u << 2;
inline constexpr uint32_t kFattrSize = 1u << 3;
inline constexpr uint32_t kFattrAtime = 1u << 4;
inline constexpr uint32_t kFattrMtime = 1u << 5;
inline constexpr uint32_t kFattrFh = 1u << 6;
inline constexpr uint32_t kFattrAtimeNow = 1u << 7;
inline constexpr uint32_t kFattrMtimeNow = 1u << 8;
inline constexpr uint32_t kFattrLockOwner = 1u << 9;
inline constexpr uint32_t kFattrCtime = 1u << 10;
inline constexpr uint32_t kFattrKillSuidgid = 1u << 11;

// Bits of OpenOut::open_flags; kFopenPassthrough is meaningful only together with an id in
// OpenOut::backing_id.
inline constexpr uint32_t kFopenDirectIo = 1u << 0;
inline constexpr uint32_t kFopenKeepCache = 1u << 1;
inline constexpr uint32_t kFopenPassthrough = 1u << 7;

// Each of these sits in its own request's flag word; the two lock-owner bits share a value but
// live in different fields, ReadIn::read_flags and WriteIn::write_flags.
inline constexpr uint32_t kGetattrFh = 1u << 0;
inline constexpr uint32_t kReleaseFlush = 1u << 0;
inline constexpr uint32_t kFsyncFdatasync = 1u << 0;
inline constexpr uint32_t kWriteLockOwner = 1u << 1;
inline constexpr uint32_t kReadLockOwner = 1u << 1;

// Times are whole seconds with nanoseconds in the separate *nsec words; six 64-bit and ten 32-bit
// fields make 88 bytes with no implicit padding.
struct Attr {
  uint64_t ino;
  uint64_t size;
  uint64_t blocks;
  uint64_t atime;
  uint64_t mtime;
  uint64_t ctime;
  uint32_t atimensec;
  uint32_t mtimensec;
  uint32_t ctimensec;
  uint32_t mode;
  uint32_t nlink;
  uint32_t uid;
  uint32_t gid;
  uint32_t rdev;
  uint32_t blksize;
  uint32_t flags;
};

// Eight reported figures, then padding and six spare words that keep the structure at the kernel's
// size.
struct Kstatfs {
  uint64_t blocks;
  uint64_t bfree;
  uint64_t bavail;
  uint64_t files;
  uint64_t ffree;
  uint32_t bsize;
  uint32_t namelen;
  uint32_t frsize;
  uint32_t padding;
  uint32_t spare[6];
};

// Begins every request: 40 bytes, with the opcode's body following inside the len bytes counted
// from the header's start.
struct InHeader {
  uint32_t len;
  uint32_t opcode;
  uint64_t unique;
  uint64_t nodeid;
  uint32_t uid;
  uint32_t gid;
  uint32_t pid;
  uint16_t total_extlen;
  uint16_t padding;
};

// Begins every reply; len counts this header plus the body, and error holds zero or a negated
// errno.
struct OutHeader {
  uint32_t len;
  int32_t error;
  uint64_t unique;
};

// Cache lifetimes travel as seconds plus a nanosecond word, so a 100 ms lifetime goes as 0 and
// 100,000,000.
struct EntryOut {
  uint64_t nodeid;
  uint64_t generation;
  uint64_t entry_valid;
  uint64_t attr_valid;
  uint32_t entry_valid_nsec;
  uint32_t attr_valid_nsec;
  Attr attr;
};

struct ForgetIn {
  uint64_t nlookup;
};

struct BatchForgetIn {
  uint32_t count;
  uint32_t dummy;
};

struct GetattrIn {
  uint32_t getattr_flags;
  uint32_t dummy;
  uint64_t fh;
};

struct AttrOut {
  uint64_t attr_valid;
  uint32_t attr_valid_nsec;
  uint32_t dummy;
  Attr attr;
};

struct MknodIn {
  uint32_t mode;
  uint32_t rdev;
  uint32_t umask;
  uint32_t padding;
};

struct MkdirIn {
  uint32_t mode;
  uint32_t umask;
};

struct RenameIn {
  uint64_t newdir;
};

struct Rename2In {
  uint64_t newdir;
  uint32_t flags;
  uint32_t padding;
};

struct SetattrIn {
  uint32_t valid;
  uint32_t padding;
  uint64_t fh;
  uint64_t size;
  uint64_t lock_owner;
  uint64_t atime;
  uint64_t mtime;
  uint64_t ctime;
  uint32_t atimensec;
  uint32_t mtimensec;
  uint32_t ctimensec;
  uint32_t mode;
  uint32_t unused4;
  uint32_t uid;
  uint32_t gid;
  uint32_t unused5;
};

struct OpenIn {
  uint32_t flags;
  uint32_t open_flags;
};

struct CreateIn {
  uint32_t flags;
  uint32_t mode;
  uint32_t umask;
  uint32_t open_flags;
};

// From 7.40 the padding word carries the backing id of a passthrough open.
struct OpenOut {
  uint64_t fh;
  uint32_t open_flags;
  // Occupies the offset where the 7.38 header has its padding word, as abi_check.cpp asserts.
  int32_t backing_id;
};

struct ReleaseIn {
  uint64_t fh;
  uint32_t flags;
  uint32_t release_flags;
  uint64_t lock_owner;
};

struct FlushIn {
  uint64_t fh;
  uint32_t unused;
  uint32_t padding;
  uint64_t lock_owner;
};

struct ReadIn {
  uint64_t fh;
  uint64_t offset;
  uint32_t size;
  uint32_t read_flags;
  uint64_t lock_owner;
  uint32_t flags;
  uint32_t padding;
};

struct WriteIn {
  uint64_t fh;
  uint64_t offset;
  uint32_t size;
  uint32_t write_flags;
  uint64_t lock_owner;
  uint32_t flags;
  uint32_t padding;
};

struct WriteOut {
  uint32_t size;
  uint32_t padding;
};

struct StatfsOut {
  Kstatfs st;
};

struct FsyncIn {
  uint64_t fh;
  uint32_t fsync_flags;
  uint32_t padding;
};

// Before 7.36 the kernel sent only the first four words.
struct InitIn {
  uint32_t major;
  uint32_t minor;
  uint32_t max_readahead;
  uint32_t flags;
  uint32_t flags2;
  uint32_t unused[11];
};
// Four words (major, minor, max_readahead, flags): a request this short has no flags2, so no
// capability above bit 31 can be offered in it.
inline constexpr uint32_t kInitInShortSize = 16;

// From 7.40 the word after flags2 is max_stack_depth.
struct InitOut {
  uint32_t major;
  uint32_t minor;
  uint32_t max_readahead;
  uint32_t flags;
  uint16_t max_background;
  uint16_t congestion_threshold;
  uint32_t max_write;
  uint32_t time_gran;
  uint16_t max_pages;
  uint16_t map_alignment;
  uint32_t flags2;
  uint32_t max_stack_depth;
  uint32_t unused[6];
};
// Reply sizes that kernels older than 7.5 and 7.23 expect.
inline constexpr uint32_t kInitOutCompatSize = 8;
// From the layout: 8 bytes are major and minor; 24 bytes run through max_write (4+4+4+4+2+2+4).
inline constexpr uint32_t kInitOutCompat22Size = 24;

struct InterruptIn {
  uint64_t unique;
};

struct FallocateIn {
  uint64_t fh;
  uint64_t offset;
  uint64_t length;
  uint32_t mode;
  uint32_t padding;
};

// Entries are packed back to back in a readdir reply, each starting on an 8-byte boundary.
struct Dirent {
  uint64_t ino;
  uint64_t off;
  uint32_t namelen;
  uint32_t type;
  // name follows, padded to a multiple of 8 bytes
};
inline constexpr uint32_t kDirentHeaderSize = 24;
// Rounds header plus name up to a multiple of 8: namelen 5 gives 24+5+7=36, masked to 32; namelen
// 9 gives 40.
constexpr uint32_t dirent_size(uint32_t namelen) { return (kDirentHeaderSize + namelen + 7u) & ~7u; }

struct NotifyInvalInodeOut {
  uint64_t ino;
  int64_t off;
  int64_t len;
};

struct NotifyInvalEntryOut {
  uint64_t parent;
  uint32_t namelen;
  uint32_t flags;
};

// Argument of the backing-open ioctl; fd is the open backing file, and the id that ioctl returns
// is what OpenOut::backing_id and the backing-close ioctl take.
struct BackingMap {
  int32_t fd;
  uint32_t flags;
  uint64_t padding;
};

// ioctl numbers on /dev/fuse: _IOR(229, 0, uint32_t), _IOW(229, 1, BackingMap), _IOW(229, 2, uint32_t).
inline constexpr unsigned long kDevIocClone = 0x8004e500ul;
// abi_check.cpp rebuilds both backing numbers with _IOW, so a change in BackingMap's size shows up
// as a build error.
inline constexpr unsigned long kDevIocBackingOpen = 0x4010e501ul;
inline constexpr unsigned long kDevIocBackingClose = 0x4004e502ul;

}  // namespace vorn::fuse_session::abi
