// Compile-time comparison of our wire structures with the system header (protocol 7.38).
// Structures that changed after 7.38 (init_out, open_out) are compared on the words they share.
#include <linux/fuse.h>
#include <sys/ioctl.h>

#include <cstddef>

#include "fuse/session/abi.hpp"

namespace vorn::fuse_session::abi {
namespace {

// Fails the build, naming our type, when a wire structure's size differs from the header's; struct
// is spelled out because the header declares plain C structs.
#define VORN_SAME_SIZE(ours, theirs) static_assert(sizeof(ours) == sizeof(struct theirs), #ours)
// Compares one field's byte offset; with the size check this catches reordered, resized or
// inserted fields before any byte is exchanged with the kernel.
#define VORN_SAME_FIELD(ours, theirs, field) \
  static_assert(offsetof(ours, field) == offsetof(struct theirs, field), #ours "::" #field)

// All sixteen Attr fields are compared, so its 88 bytes are pinned to fuse_attr field by field.
VORN_SAME_SIZE(Attr, fuse_attr);
VORN_SAME_FIELD(Attr, fuse_attr, ino);
VORN_SAME_FIELD(Attr, fuse_attr, size);
VORN_SAME_FIELD(Attr, fuse_attr, blocks);
VORN_SAME_FIELD(Attr, fuse_attr, atime);
VORN_SAME_FIELD(Attr, fuse_attr, mtime);
VORN_SAME_FIELD(Attr, fuse_attr, ctime);
VORN_SAME_FIELD(Attr, fuse_attr, atimensec);
VORN_SAME_FIELD(Attr, fuse_attr, mtimensec);
VORN_SAME_FIELD(Attr, fuse_attr, ctimensec);
VORN_SAME_FIELD(Attr, fuse_attr, mode);
VORN_SAME_FIELD(Attr, fuse_attr, nlink);
VORN_SAME_FIELD(Attr, fuse_attr, uid);
VORN_SAME_FIELD(Attr, fuse_attr, gid);
VORN_SAME_FIELD(Attr, fuse_attr, rdev);
VORN_SAME_FIELD(Attr, fuse_attr, blksize);
VORN_SAME_FIELD(Attr, fuse_attr, flags);

// Padding and spare words are not named; the size comparison covers them as one block after
// frsize.
VORN_SAME_SIZE(Kstatfs, fuse_kstatfs);
VORN_SAME_FIELD(Kstatfs, fuse_kstatfs, blocks);
VORN_SAME_FIELD(Kstatfs, fuse_kstatfs, bfree);
VORN_SAME_FIELD(Kstatfs, fuse_kstatfs, bavail);
VORN_SAME_FIELD(Kstatfs, fuse_kstatfs, files);
VORN_SAME_FIELD(Kstatfs, fuse_kstatfs, ffree);
VORN_SAME_FIELD(Kstatfs, fuse_kstatfs, bsize);
VORN_SAME_FIELD(Kstatfs, fuse_kstatfs, namelen);
VORN_SAME_FIELD(Kstatfs, fuse_kstatfs, frsize);

// The padding word after total_extlen is covered by the 40-byte size check alone.
VORN_SAME_SIZE(InHeader, fuse_in_header);
VORN_SAME_FIELD(InHeader, fuse_in_header, len);
VORN_SAME_FIELD(InHeader, fuse_in_header, opcode);
VORN_SAME_FIELD(InHeader, fuse_in_header, unique);
VORN_SAME_FIELD(InHeader, fuse_in_header, nodeid);
VORN_SAME_FIELD(InHeader, fuse_in_header, uid);
VORN_SAME_FIELD(InHeader, fuse_in_header, gid);
VORN_SAME_FIELD(InHeader, fuse_in_header, pid);
VORN_SAME_FIELD(InHeader, fuse_in_header, total_extlen);

VORN_SAME_SIZE(OutHeader, fuse_out_header);
VORN_SAME_FIELD(OutHeader, fuse_out_header, len);
VORN_SAME_FIELD(OutHeader, fuse_out_header, error);
VORN_SAME_FIELD(OutHeader, fuse_out_header, unique);

// attr is compared only at its offset; its inner layout rests on the Attr checks above.
VORN_SAME_SIZE(EntryOut, fuse_entry_out);
VORN_SAME_FIELD(EntryOut, fuse_entry_out, nodeid);
VORN_SAME_FIELD(EntryOut, fuse_entry_out, generation);
VORN_SAME_FIELD(EntryOut, fuse_entry_out, entry_valid);
VORN_SAME_FIELD(EntryOut, fuse_entry_out, attr_valid);
VORN_SAME_FIELD(EntryOut, fuse_entry_out, entry_valid_nsec);
VORN_SAME_FIELD(EntryOut, fuse_entry_out, attr_valid_nsec);
VORN_SAME_FIELD(EntryOut, fuse_entry_out, attr);

// A one-field structure needs only the size check, since its single field must sit at offset 0;
// the same holds for RenameIn.
VORN_SAME_SIZE(ForgetIn, fuse_forget_in);
VORN_SAME_SIZE(BatchForgetIn, fuse_batch_forget_in);
VORN_SAME_FIELD(BatchForgetIn, fuse_batch_forget_in, count);

VORN_SAME_SIZE(GetattrIn, fuse_getattr_in);
VORN_SAME_FIELD(GetattrIn, fuse_getattr_in, getattr_flags);
VORN_SAME_FIELD(GetattrIn, fuse_getattr_in, fh);

VORN_SAME_SIZE(AttrOut, fuse_attr_out);
VORN_SAME_FIELD(AttrOut, fuse_attr_out, attr_valid);
VORN_SAME_FIELD(AttrOut, fuse_attr_out, attr_valid_nsec);
VORN_SAME_FIELD(AttrOut, fuse_attr_out, attr);

// umask is part of the layout that kOldestKernelMinor is chosen for, so its offset is pinned too.
VORN_SAME_SIZE(MknodIn, fuse_mknod_in);
VORN_SAME_FIELD(MknodIn, fuse_mknod_in, mode);
VORN_SAME_FIELD(MknodIn, fuse_mknod_in, rdev);
VORN_SAME_FIELD(MknodIn, fuse_mknod_in, umask);

VORN_SAME_SIZE(MkdirIn, fuse_mkdir_in);
VORN_SAME_FIELD(MkdirIn, fuse_mkdir_in, mode);
VORN_SAME_FIELD(MkdirIn, fuse_mkdir_in, umask);

VORN_SAME_SIZE(RenameIn, fuse_rename_in);
VORN_SAME_SIZE(Rename2In, fuse_rename2_in);
VORN_SAME_FIELD(Rename2In, fuse_rename2_in, newdir);
VORN_SAME_FIELD(Rename2In, fuse_rename2_in, flags);

// unused4 and unused5 are not named; the offsets of their neighbours and the total size fix them.
VORN_SAME_SIZE(SetattrIn, fuse_setattr_in);
VORN_SAME_FIELD(SetattrIn, fuse_setattr_in, valid);
VORN_SAME_FIELD(SetattrIn, fuse_setattr_in, fh);
VORN_SAME_FIELD(SetattrIn, fuse_setattr_in, size);
VORN_SAME_FIELD(SetattrIn, fuse_setattr_in, lock_owner);
VORN_SAME_FIELD(SetattrIn, fuse_setattr_in, atime);
VORN_SAME_FIELD(SetattrIn, fuse_setattr_in, mtime);
VORN_SAME_FIELD(SetattrIn, fuse_setattr_in, ctime);
VORN_SAME_FIELD(SetattrIn, fuse_setattr_in, atimensec);
VORN_SAME_FIELD(SetattrIn, fuse_setattr_in, mtimensec);
VORN_SAME_FIELD(SetattrIn, fuse_setattr_in, ctimensec);
VORN_SAME_FIELD(SetattrIn, fuse_setattr_in, mode);
VORN_SAME_FIELD(SetattrIn, fuse_setattr_in, uid);
VORN_SAME_FIELD(SetattrIn, fuse_setattr_in, gid);

VORN_SAME_SIZE(OpenIn, fuse_open_in);
VORN_SAME_FIELD(OpenIn, fuse_open_in, flags);
VORN_SAME_FIELD(OpenIn, fuse_open_in, open_flags);

VORN_SAME_SIZE(CreateIn, fuse_create_in);
VORN_SAME_FIELD(CreateIn, fuse_create_in, flags);
VORN_SAME_FIELD(CreateIn, fuse_create_in, mode);
VORN_SAME_FIELD(CreateIn, fuse_create_in, umask);
VORN_SAME_FIELD(CreateIn, fuse_create_in, open_flags);

VORN_SAME_SIZE(OpenOut, fuse_open_out);
VORN_SAME_FIELD(OpenOut, fuse_open_out, fh);
VORN_SAME_FIELD(OpenOut, fuse_open_out, open_flags);
// backing_id, a 7.40 name, has no field in the 7.38 header; it must land exactly where that header
// puts padding.
static_assert(offsetof(OpenOut, backing_id) == offsetof(struct fuse_open_out, padding));

VORN_SAME_SIZE(ReleaseIn, fuse_release_in);
VORN_SAME_FIELD(ReleaseIn, fuse_release_in, fh);
VORN_SAME_FIELD(ReleaseIn, fuse_release_in, flags);
VORN_SAME_FIELD(ReleaseIn, fuse_release_in, release_flags);
VORN_SAME_FIELD(ReleaseIn, fuse_release_in, lock_owner);

// The unused and padding words are fixed by the offset of lock_owner and the total size.
VORN_SAME_SIZE(FlushIn, fuse_flush_in);
VORN_SAME_FIELD(FlushIn, fuse_flush_in, fh);
VORN_SAME_FIELD(FlushIn, fuse_flush_in, lock_owner);

// ReadIn and WriteIn share one layout, so the same six fields are compared for each.
VORN_SAME_SIZE(ReadIn, fuse_read_in);
VORN_SAME_FIELD(ReadIn, fuse_read_in, fh);
VORN_SAME_FIELD(ReadIn, fuse_read_in, offset);
VORN_SAME_FIELD(ReadIn, fuse_read_in, size);
VORN_SAME_FIELD(ReadIn, fuse_read_in, read_flags);
VORN_SAME_FIELD(ReadIn, fuse_read_in, lock_owner);
VORN_SAME_FIELD(ReadIn, fuse_read_in, flags);

VORN_SAME_SIZE(WriteIn, fuse_write_in);
VORN_SAME_FIELD(WriteIn, fuse_write_in, fh);
VORN_SAME_FIELD(WriteIn, fuse_write_in, offset);
VORN_SAME_FIELD(WriteIn, fuse_write_in, size);
VORN_SAME_FIELD(WriteIn, fuse_write_in, write_flags);
VORN_SAME_FIELD(WriteIn, fuse_write_in, lock_owner);
VORN_SAME_FIELD(WriteIn, fuse_write_in, flags);

// Size checks only here; StatfsOut's Kstatfs body was compared field by field above.
VORN_SAME_SIZE(WriteOut, fuse_write_out);
VORN_SAME_SIZE(StatfsOut, fuse_statfs_out);

VORN_SAME_SIZE(FsyncIn, fuse_fsync_in);
VORN_SAME_FIELD(FsyncIn, fuse_fsync_in, fh);
VORN_SAME_FIELD(FsyncIn, fuse_fsync_in, fsync_flags);

// The full 64-byte form is compared; the 16-byte form that older kernels send, kInitInShortSize,
// is a prefix of it.
VORN_SAME_SIZE(InitIn, fuse_init_in);
VORN_SAME_FIELD(InitIn, fuse_init_in, major);
VORN_SAME_FIELD(InitIn, fuse_init_in, minor);
VORN_SAME_FIELD(InitIn, fuse_init_in, max_readahead);
VORN_SAME_FIELD(InitIn, fuse_init_in, flags);
VORN_SAME_FIELD(InitIn, fuse_init_in, flags2);

// Both forms are 64 bytes, and the reply sizes older kernels accept are tied to the header's
// compat constants below.
VORN_SAME_SIZE(InitOut, fuse_init_out);
VORN_SAME_FIELD(InitOut, fuse_init_out, major);
VORN_SAME_FIELD(InitOut, fuse_init_out, minor);
VORN_SAME_FIELD(InitOut, fuse_init_out, max_readahead);
VORN_SAME_FIELD(InitOut, fuse_init_out, flags);
VORN_SAME_FIELD(InitOut, fuse_init_out, max_background);
VORN_SAME_FIELD(InitOut, fuse_init_out, congestion_threshold);
VORN_SAME_FIELD(InitOut, fuse_init_out, max_write);
VORN_SAME_FIELD(InitOut, fuse_init_out, time_gran);
VORN_SAME_FIELD(InitOut, fuse_init_out, max_pages);
VORN_SAME_FIELD(InitOut, fuse_init_out, map_alignment);
VORN_SAME_FIELD(InitOut, fuse_init_out, flags2);
// max_stack_depth (7.40) takes the place of the first unused word.
static_assert(offsetof(InitOut, max_stack_depth) == offsetof(struct fuse_init_out, unused));
static_assert(kInitOutCompatSize == FUSE_COMPAT_INIT_OUT_SIZE);
static_assert(kInitOutCompat22Size == FUSE_COMPAT_22_INIT_OUT_SIZE);

VORN_SAME_SIZE(InterruptIn, fuse_interrupt_in);

VORN_SAME_SIZE(FallocateIn, fuse_fallocate_in);
VORN_SAME_FIELD(FallocateIn, fuse_fallocate_in, fh);
VORN_SAME_FIELD(FallocateIn, fuse_fallocate_in, offset);
VORN_SAME_FIELD(FallocateIn, fuse_fallocate_in, length);
VORN_SAME_FIELD(FallocateIn, fuse_fallocate_in, mode);

VORN_SAME_SIZE(Dirent, fuse_dirent);
VORN_SAME_FIELD(Dirent, fuse_dirent, ino);
VORN_SAME_FIELD(Dirent, fuse_dirent, off);
VORN_SAME_FIELD(Dirent, fuse_dirent, namelen);
VORN_SAME_FIELD(Dirent, fuse_dirent, type);
// Ties the 24-byte header that dirent_size rounds from to the kernel's own name offset.
static_assert(kDirentHeaderSize == FUSE_NAME_OFFSET);

// Every field of both notification bodies is compared, since the kernel reads them at these
// offsets.
VORN_SAME_SIZE(NotifyInvalInodeOut, fuse_notify_inval_inode_out);
VORN_SAME_FIELD(NotifyInvalInodeOut, fuse_notify_inval_inode_out, ino);
VORN_SAME_FIELD(NotifyInvalInodeOut, fuse_notify_inval_inode_out, off);
VORN_SAME_FIELD(NotifyInvalInodeOut, fuse_notify_inval_inode_out, len);

VORN_SAME_SIZE(NotifyInvalEntryOut, fuse_notify_inval_entry_out);
VORN_SAME_FIELD(NotifyInvalEntryOut, fuse_notify_inval_entry_out, parent);
VORN_SAME_FIELD(NotifyInvalEntryOut, fuse_notify_inval_entry_out, namelen);
VORN_SAME_FIELD(NotifyInvalEntryOut, fuse_notify_inval_entry_out, flags);

// Five opcode values are compared with the header's constants; renumbering any of them fails the
// build.
static_assert(static_cast<uint32_t>(Opcode::rename2) == FUSE_RENAME2);
static_assert(static_cast<uint32_t>(Opcode::fallocate) == FUSE_FALLOCATE);
static_assert(static_cast<uint32_t>(Opcode::batch_forget) == FUSE_BATCH_FORGET);
static_assert(static_cast<uint32_t>(Opcode::init) == FUSE_INIT);
static_assert(static_cast<uint32_t>(Opcode::destroy) == FUSE_DESTROY);
static_assert(static_cast<int32_t>(NotifyCode::inval_inode) == FUSE_NOTIFY_INVAL_INODE);
static_assert(static_cast<int32_t>(NotifyCode::inval_entry) == FUSE_NOTIFY_INVAL_ENTRY);

// Capability bits are compared where the 7.38 header defines them; kPassthrough is a 7.40 bit and
// is not listed.
static_assert(cap::kAsyncRead == FUSE_ASYNC_READ);
static_assert(cap::kAtomicOTrunc == FUSE_ATOMIC_O_TRUNC);
static_assert(cap::kBigWrites == FUSE_BIG_WRITES);
static_assert(cap::kDoReaddirplus == FUSE_DO_READDIRPLUS);
static_assert(cap::kWritebackCache == FUSE_WRITEBACK_CACHE);
static_assert(cap::kParallelDirops == FUSE_PARALLEL_DIROPS);
static_assert(cap::kMaxPages == FUSE_MAX_PAGES);
static_assert(cap::kInitExt == FUSE_INIT_EXT);

// Several constants share one assertion; a failure reports the whole && expression rather than a
// single name.
static_assert(kFattrSize == FATTR_SIZE && kFattrFh == FATTR_FH && kFattrLockOwner == FATTR_LOCKOWNER);
static_assert(kFattrAtimeNow == FATTR_ATIME_NOW && kFattrMtimeNow == FATTR_MTIME_NOW);
static_assert(kFattrCtime == FATTR_CTIME && kFattrKillSuidgid == FATTR_KILL_SUIDGID);
// kFopenPassthrough, like kPassthrough, postdates the 7.38 header and is compared with nothing
// here.
static_assert(kFopenDirectIo == FOPEN_DIRECT_IO && kFopenKeepCache == FOPEN_KEEP_CACHE);
static_assert(kGetattrFh == FUSE_GETATTR_FH && kReleaseFlush == FUSE_RELEASE_FLUSH);
static_assert(kFsyncFdatasync == FUSE_FSYNC_FDATASYNC);
static_assert(kReadLockOwner == FUSE_READ_LOCKOWNER && kWriteLockOwner == FUSE_WRITE_LOCKOWNER);

// The clone number is compared with the header's constant; the two backing numbers are rebuilt
// with _IOW from the header's magic, which checks the literals in abi.hpp.
static_assert(kDevIocClone == FUSE_DEV_IOC_CLONE);
// The _IOW encoding folds in sizeof(BackingMap), so this also fails if BackingMap changes size.
static_assert(kDevIocBackingOpen == _IOW(FUSE_DEV_IOC_MAGIC, 1, BackingMap));
static_assert(kDevIocBackingClose == _IOW(FUSE_DEV_IOC_MAGIC, 2, uint32_t));
// A literal size pins the structure outright, whatever the header says.
static_assert(sizeof(BackingMap) == 16);
// 64 bytes also keeps the 7.40 max_stack_depth word inside the old unused area.
static_assert(sizeof(InitOut) == 64);

#undef VORN_SAME_SIZE
#undef VORN_SAME_FIELD

}  // namespace
}  // namespace vorn::fuse_session::abi
