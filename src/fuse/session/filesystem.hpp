// What a filesystem implements to be served by a Session: one callback per handled opcode, each
// with the decoded request and its one-shot reply. Callbacks run on the worker threads, several
// at once; a callback may answer at once or move its reply elsewhere and answer later from any
// thread. Every default answers ENOSYS.
#pragma once

#include <cerrno>

#include "base/expected.hpp"
#include "fuse/session/init.hpp"
#include "fuse/session/reply.hpp"
#include "fuse/session/request.hpp"

namespace vorn::fuse_session {

class Filesystem {
 public:
  virtual ~Filesystem() = default;

  // Called once, before any other callback, with the kernel's offer; adjust `config.wanted`,
  // `config.max_stack_depth` and the limits. An error fails the mount.
  virtual Expected<void, Errno> init(InitConfig& config) {
    (void)config;
    return {};
  }
  // The kernel is done with the filesystem (not every unmount sends this).
  virtual void destroy() {}

  virtual void lookup(const RequestContext&, const LookupRequest&, ReplyEntry r) { r.error(ENOSYS); }
  virtual void getattr(const RequestContext&, const GetattrRequest&, ReplyAttr r) { r.error(ENOSYS); }
  virtual void setattr(const RequestContext&, const SetattrRequest&, ReplyAttr r) { r.error(ENOSYS); }
  virtual void mknod(const RequestContext&, const MknodRequest&, ReplyEntry r) { r.error(ENOSYS); }
  virtual void mkdir(const RequestContext&, const MkdirRequest&, ReplyEntry r) { r.error(ENOSYS); }
  virtual void unlink(const RequestContext&, const UnlinkRequest&, ReplyEmpty r) { r.error(ENOSYS); }
  virtual void rmdir(const RequestContext&, const RmdirRequest&, ReplyEmpty r) { r.error(ENOSYS); }
  // RENAME and RENAME2; `flags` carries RENAME_NOREPLACE / EXCHANGE / WHITEOUT.
  virtual void rename(const RequestContext&, const RenameRequest&, ReplyEmpty r) { r.error(ENOSYS); }
  virtual void open(const RequestContext&, const OpenRequest&, ReplyOpen r) { r.error(ENOSYS); }
  virtual void read(const RequestContext&, const ReadRequest&, ReplyData r) { r.error(ENOSYS); }
  // `data` lives in the request buffer: use it before the callback returns.
  virtual void write(const RequestContext&, const WriteRequest&, ReplyWrite r) { r.error(ENOSYS); }
  virtual void statfs(const RequestContext&, const StatfsRequest&, ReplyStatfs r) { r.error(ENOSYS); }
  virtual void release(const RequestContext&, const ReleaseRequest&, ReplyEmpty r) { r.error(ENOSYS); }
  virtual void fsync(const RequestContext&, const FsyncRequest&, ReplyEmpty r) { r.error(ENOSYS); }
  virtual void flush(const RequestContext&, const FlushRequest&, ReplyEmpty r) { r.error(ENOSYS); }
  virtual void opendir(const RequestContext&, const OpendirRequest&, ReplyOpen r) { r.error(ENOSYS); }
  virtual void readdir(const RequestContext&, const ReaddirRequest&, ReplyDirectory r) { r.error(ENOSYS); }
  virtual void releasedir(const RequestContext&, const ReleasedirRequest&, ReplyEmpty r) { r.error(ENOSYS); }
  virtual void create(const RequestContext&, const CreateRequest&, ReplyCreate r) { r.error(ENOSYS); }
  virtual void fallocate(const RequestContext&, const FallocateRequest&, ReplyEmpty r) { r.error(ENOSYS); }
};

}  // namespace vorn::fuse_session
