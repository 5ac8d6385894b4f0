// Directory handles. The core fills the kernel's buffer through the reply itself, which alone
// knows what fits, and keeps a per-handle record of what each reply carried, so a reader that
// takes part of a reply resumes exactly where it stopped.
#include <cerrno>
#include <string>

#include "fs/operations.hpp"
#include "fuse/fuse_adapter.hpp"
#include "fuse/reply_values.hpp"
#include "tracing/spawn.hpp"

namespace vorn::fuse {
namespace {

using boost::asio::awaitable;
using fuse_session::ReplyDirectory;
using fuse_session::ReplyEmpty;
using fuse_session::ReplyOpen;
using StatePtr = std::shared_ptr<fs::FsState>;

awaitable<void> opendir_task(StatePtr state, fs::Ino ino, ReplyOpen reply) {
  auto fh = co_await fs::opendir(*state, ino);
  if (!fh) co_return reply.error(stale_if_gone(fh.error()));
  // No open flags: the kernel keeps no listing of its own, so every listing comes here.
  reply.opened(*fh, 0);
}

awaitable<void> readdir_task(StatePtr state, fs::Ino ino, std::uint64_t fh, std::int64_t offset,
                             ReplyDirectory reply) {
  auto add = [&reply](const fs::DirListEntry& entry) {
    return reply.add(entry.ino, entry.offset, kind_of(entry.kind), entry.name);
  };
  // The core has moved the handle's cursor by the time it returns: before the reply, since the
  // kernel asks for the next part as soon as it has this one.
  auto filled = co_await fs::readdir(*state, ino, fh, offset, add);
  if (!filled) co_return reply.error(filled.error());
  tracing::event(tracing::Level::Info, tracing::kDefaultTarget, "readdir entries resolved",
                 {{"entry_count", filled->entry_count}});
  // The kernel reads an empty reply as the end of the directory; an entry that fits no reply
  // must not pass for it and hide every entry after it.
  if (filled->sent == 0 && filled->entry_count > 0) co_return reply.error(EIO);
  reply.ok();
}

awaitable<void> releasedir_task(StatePtr state, std::uint64_t fh, ReplyEmpty reply) {
  co_await fs::releasedir(*state, fh);
  reply.ok();
}

}  // namespace

void FuseAdapter::opendir(const fuse_session::RequestContext&, const fuse_session::OpendirRequest& req, ReplyOpen r) {
  auto span = tracing::span("syscall:opendir", {{"ino", req.ino}, {"flags", req.flags}});
  auto entered = span.enter();
  tracing::spawn_detached(runtime_, opendir_task(state_, req.ino, std::move(r)));
}

void FuseAdapter::readdir(const fuse_session::RequestContext&, const fuse_session::ReaddirRequest& req,
                          ReplyDirectory r) {
  auto span = tracing::span("syscall:readdir", {{"ino", req.ino}, {"fh", req.fh}, {"offset", req.offset}});
  auto entered = span.enter();
  tracing::spawn_detached(runtime_, readdir_task(state_, req.ino, req.fh, req.offset, std::move(r)));
}

void FuseAdapter::releasedir(const fuse_session::RequestContext&, const fuse_session::ReleasedirRequest& req,
                             ReplyEmpty r) {
  auto span = tracing::span("syscall:releasedir", {{"ino", req.ino}, {"fh", req.fh}, {"flags", req.flags}});
  auto entered = span.enter();
  tracing::spawn_detached(runtime_, releasedir_task(state_, req.fh, std::move(r)));
}

}  // namespace vorn::fuse
