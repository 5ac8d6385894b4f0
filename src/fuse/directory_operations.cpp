// Directory handles. The core fills the kernel's buffer through the reply itself, which alone
// knows what fits, and keeps a per-handle record of what each reply carried, so a reader that
// takes part of a reply resumes exactly where it stopped.
#include <cerrno>
#include <string>

#include "fs/operations.hpp"
#include "fuse/fuse_adapter.hpp"
#include "fuse/reply_values.hpp"
#include "tracing/span.hpp"

namespace vorn::fuse {
namespace {

using boost::asio::awaitable;
using fuse_session::ReplyDirectory;
using fuse_session::ReplyEmpty;
using fuse_session::ReplyOpen;

// A caller killed while the directory is looked up is answered at once (see answer_interruptible).
awaitable<void> opendir_task(std::shared_ptr<fs::FsState> state, fs::Ino ino, std::uint32_t caller, ReplyOpen reply) {
  const InterruptibleOnWait on_wait(reply, caller);
  auto fh = co_await fs::opendir(*state, ino, on_wait);
  if (!fh) co_return reply.error(stale_if_gone(fh.error()));
  // The kernel never learns of a handle made for a caller that the interrupt answered, so
  // nothing else would release it.
  if (!reply.claim()) co_return co_await fs::releasedir(*state, *fh);
  succeed(reply, OpenedDir{*fh});
}

// The listing fills the reply itself, entry by entry, through the replier.
awaitable<Expected<void, Errno>> listed_into(fs::FsState& state, fs::Ino ino, std::uint64_t fh, std::int64_t offset,
                                             ReplyDirectory& reply, fs::OnRemoteWait on_wait) {
  bool claimed = false;
  auto add = [&reply, &claimed](const fs::DirListEntry& entry) {
    // A reply that the interrupt answered takes no entry, so the handle's cursor stays where
    // the last reply the kernel got left it.
    if (!claimed && !reply.claim()) return false;
    claimed = true;
    return reply.add(entry.ino, entry.offset, kind_of(entry.kind), entry.name);
  };
  // The core has moved the handle's cursor by the time it returns: before the reply, since the
  // kernel asks for the next part as soon as it has this one.
  auto filled = co_await fs::readdir(state, ino, fh, offset, add, on_wait);
  if (!filled) co_return unexpected(filled.error());
  tracing::event(tracing::Level::Info, tracing::kDefaultTarget, "readdir entries resolved",
                 {{"entry_count", filled->entry_count}});
  // The kernel reads an empty reply as the end of the directory; an entry that fits no reply
  // must not pass for it and hide every entry after it.
  if (filled->sent == 0 && filled->entry_count > 0) co_return unexpected(EIO);
  co_return Expected<void, Errno>{};
}

// A caller killed while the directory is listed is answered at once (see answer_interruptible).
awaitable<void> readdir_task(std::shared_ptr<fs::FsState> state, fs::Ino ino, std::uint64_t fh, std::int64_t offset,
                             std::uint32_t caller, ReplyDirectory reply) {
  const InterruptibleOnWait on_wait(reply, caller);
  auto listed = co_await listed_into(*state, ino, fh, offset, reply, on_wait);
  answer(reply, listed);
}

awaitable<Expected<void, Errno>> released_dir(fs::FsState& state, std::uint64_t fh) {
  co_await fs::releasedir(state, fh);
  co_return Expected<void, Errno>{};
}

}  // namespace

void FuseAdapter::opendir(const fuse_session::RequestContext& ctx, const fuse_session::OpendirRequest& req,
                          ReplyOpen r) {
  auto span = tracing::span("syscall:opendir", {{"ino", req.ino}, {"flags", req.flags}});
  auto entered = span.enter();
  spawn(opendir_task(state_, req.ino, ctx.pid, std::move(r)));
}

void FuseAdapter::readdir(const fuse_session::RequestContext& ctx, const fuse_session::ReaddirRequest& req,
                          ReplyDirectory r) {
  auto span = tracing::span("syscall:readdir", {{"ino", req.ino}, {"fh", req.fh}, {"offset", req.offset}});
  auto entered = span.enter();
  spawn(readdir_task(state_, req.ino, req.fh, req.offset, ctx.pid, std::move(r)));
}

void FuseAdapter::releasedir(const fuse_session::RequestContext&, const fuse_session::ReleasedirRequest& req,
                             ReplyEmpty r) {
  auto span = tracing::span("syscall:releasedir", {{"ino", req.ino}, {"fh", req.fh}, {"flags", req.flags}});
  auto entered = span.enter();
  spawn_answer(released_dir(*state_, req.fh), std::move(r));
}

}  // namespace vorn::fuse
