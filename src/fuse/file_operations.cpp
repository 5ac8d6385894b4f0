// Open files. Reads and syncs count themselves in flight on their handle before their task
// starts, so a release of the handle waits for them. A read of bytes already in the backing file
// is answered on the worker thread when its session's lock is free, a large reply spliced from
// the file's pages. A write runs on the worker thread, straight from the request buffer, when
// its session's lock is free; one that would wait for the lock (an upload holds it for its whole
// length) waits in a task with its own copy of the data, so that stalled uploads never take
// every worker.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/os_error.hpp"
#include "fs/operations.hpp"
#include "fuse/fuse_adapter.hpp"
#include "fuse/name_rule.hpp"
#include "fuse/reply_values.hpp"
#include "tracing/spawn.hpp"

namespace vorn::fuse {
namespace {

using boost::asio::awaitable;
using fuse_session::ReplyCreate;
using fuse_session::ReplyData;
using fuse_session::ReplyEmpty;
using fuse_session::ReplyOpen;
using fuse_session::ReplyWrite;
using StatePtr = std::shared_ptr<fs::FsState>;

// Runs a short core operation to completion on the worker thread itself (no hop to the runtime
// and back). A task that throws answers EIO rather than taking the worker down.
template <class T>
Expected<T, Errno> block_on(awaitable<Expected<T, Errno>> task) {
  try {
    return tracing::run_here(std::move(task));
  } catch (...) {
    return unexpected(EIO);
  }
}

// Hands what the open of `fh` was routed with (its registration or its claim) over to the handle,
// which is its only holder from then on, and returns the registration to answer with (null for
// direct I/O). Called before the reply: once the kernel has the reply it may close the file and
// release the handle at any moment, and a registration still held by the open's task then would
// outlive every handle and be handed to the next open of the inode, whatever version that opens.
// The registration answered with stays alive through the reply: no release can come before it.
const fuse_session::BackingRegistration* hand_to_handle(HandleHoldings& holdings, std::uint64_t fh,
                                                       PassthroughRegistry::Route route) {
  const fuse_session::BackingRegistration* backing = route.backing.get();
  if (route.backing) {
    holdings.keep_registration(fh, std::move(route.backing));
  } else {
    holdings.keep_claim(fh, std::move(route.direct));
  }
  return backing;
}

// A read-only open on a mount with passthrough: the core completed the backing file of
// `session`, and the kernel reads it itself unless the inode cannot take a registration now.
// `backing_fd` stays open until the reply is sent: until then the kernel has not taken its
// reference. Everything is borrowed from the open task.
void open_reader(PassthroughRegistry& registry, HandleHoldings& holdings, fs::Ino ino, std::uint64_t fh,
                 const std::shared_ptr<fs::SessionLock>& session, int backing_fd, ReplyOpen& reply,
                 const std::function<void()>& answered) {
  auto route = registry.route_reader(ino, session, [&reply, backing_fd] { return reply.open_backing(backing_fd); });
  if (route.refused != 0) {
    tracing::event(tracing::Level::Warn, tracing::kDefaultTarget,
                   "read-only passthrough open_backing failed; falling back to normal open",
                   {{"fh", fh}, {"error", os_error_text(route.refused)}});
  } else if (route.direct) {
    tracing::event(tracing::Level::Info, tracing::kDefaultTarget,
                   "read-only open of a file that is open with direct I/O; opening with direct I/O too", {{"fh", fh}});
  } else if (route.foreign) {
    // The kernel takes no other kind of open while the inode is open for passthrough.
    tracing::event(tracing::Level::Info, tracing::kDefaultTarget,
                   "passthrough open shares the backing file of a version that is open already", {{"fh", fh}});
  }
  if (const auto* backing = hand_to_handle(holdings, fh, std::move(route))) {
    reply.passthrough(fh, *backing);
  } else {
    reply.direct_io(fh);
  }
  if (answered) answered();
}

// A write-mode open on a mount with passthrough. Decided before the core acts: beside a live
// registration the open must reach the session that made it and carries that registration with
// direct I/O (the kernel refuses any other kind of open then, after the core would have
// truncated); otherwise it takes plain direct I/O under a claim on the inode. Everything is
// borrowed from the awaiting open task.
awaitable<void> open_writer(fs::FsState& state, PassthroughRegistry& registry, HandleHoldings& holdings,
                            fs::Ino ino, std::int32_t flags, ReplyOpen& reply,
                            const std::function<void()>& answered) {
  auto route = registry.route_writer(ino);
  fs::OpenConditions conditions;
  if (route.backing) {
    // Its stores through shared mappings land in the backing file without reaching us.
    conditions = fs::OpenConditions{.only_session = route.owner, .unseen_writes = true};
  }
  conditions.wanted = [&reply] { return reply.claim(); };
  auto opened = co_await fs::open(state, ino, flags, std::move(conditions));
  if (!opened) {
    // The route goes before the answer, as it does to a handle on success: once the kernel has
    // the refusal, the last reader may close, and a registration still held here would outlive
    // it and be handed to the next open of the inode.
    route = {};
    reply.error(stale_if_gone(opened.error()));
    if (answered) answered();
    co_return;
  }
  const std::uint64_t fh = opened->fh;
  if (const auto* backing = hand_to_handle(holdings, fh, std::move(route))) {
    reply.passthrough_direct_io(fh, *backing);
  } else {
    reply.direct_io(fh);
  }
  if (answered) answered();
}

// Whether the open that made `fh` is still to be answered. When its caller was killed meanwhile
// (the kernel's interrupt has answered it), nobody will ever close the handle, so it is
// released here.
awaitable<bool> still_wanted(fs::FsState& state, ReplyOpen& reply, fs::Ino ino, std::uint64_t fh, std::int32_t flags) {
  if (reply.claim()) co_return true;
  (void)co_await fs::release(state, ino, fh, flags);
  co_return false;
}

awaitable<void> open_task(StatePtr state, std::shared_ptr<PassthroughRegistry> registry,
                          std::shared_ptr<HandleHoldings> holdings, fs::Ino ino, std::int32_t flags, ReplyOpen reply,
                          std::function<void()> answered) {
  // Without passthrough the kernel holds no registration, and every open is a direct-I/O one.
  if (!fs::passthrough_enabled(*state)) {
    fs::OpenConditions conditions;
    if ((flags & fs::kOpenNotPassthroughMask) != 0) conditions.wanted = [&reply] { return reply.claim(); };
    auto opened = co_await fs::open(*state, ino, flags, std::move(conditions));
    if (!opened) co_return reply.error(stale_if_gone(opened.error()));
    if (!co_await still_wanted(*state, reply, ino, opened->fh, flags)) co_return;
    co_return reply.direct_io(opened->fh);
  }
  if ((flags & fs::kOpenNotPassthroughMask) != 0) {
    co_return co_await open_writer(*state, *registry, *holdings, ino, flags, reply, answered);
  }
  auto opened = co_await fs::open(*state, ino, flags);
  if (!opened) co_return reply.error(stale_if_gone(opened.error()));
  if (!co_await still_wanted(*state, reply, ino, opened->fh, flags)) co_return;
  if (!opened->passthrough()) co_return reply.direct_io(opened->fh);
  // Closed only after the reply, when this task ends.
  const OwnedFd backing_fd = std::move(opened->passthrough_fd);
  open_reader(*registry, *holdings, ino, opened->fh, opened->session, backing_fd.get(), reply, answered);
}

// The file an open with O_CREAT acts on: made anew, or the file already at the name when the
// open does not ask for O_EXCL. The kernel asks for a creation only after a lookup found no such
// name, and a listing cached before another client made the file answers just that.
// A file made here is kept in its place by `hold`.
awaitable<Expected<fs::NodeAttr, Errno>> made_or_found(fs::FsState& state, fs::Ino parent, const std::string& name,
                                                       std::uint32_t mode, std::int32_t flags, fs::PlaceHold& hold) {
  constexpr int kAttempts = 3;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto made = co_await fs::mknod(state, parent, name, S_IFREG | (mode & ~S_IFMT), &hold);
    if (made || made.error() != EEXIST || (flags & O_EXCL) != 0) co_return made;
    auto found = co_await fs::lookup_node(state, parent, name);
    if (found && found->kind == fs::FileKind::Directory) co_return unexpected(EISDIR);
    if (found || found.error() != ENOENT) co_return found;
    // Taken away again since the creation found it there: make it after all.
  }
  co_return unexpected(EEXIST);
}

// A creation is answered as an open of the file made or found, with its entry in front. The
// kernel leaves O_TRUNC of a file it is told was created to us, and takes its size from the
// entry.
awaitable<void> create_task(StatePtr state, std::shared_ptr<PassthroughRegistry> registry,
                            std::shared_ptr<HandleHoldings> holdings, fs::Ino parent, std::string name,
                            std::uint32_t mode, std::int32_t flags, std::uint32_t caller, ReplyCreate reply,
                            std::function<void()> answered) {
  auto text = utf8_name(std::move(name));
  if (!text) co_return reply.error(text.error());
  // Until the file is open: a rename of ours moving its directory meanwhile would leave the open
  // without the path it was made at.
  fs::PlaceHold hold;
  auto file = co_await made_or_found(*state, parent, *text, mode, flags, hold);
  if (!file) co_return reply.error(file.error());
  // As a read-only open, a read-only one of a file found at the name may wait for its whole
  // body. Not before: a creation the caller leaves would still hold the name, and a creation
  // that comes next would find it taken, and not yet there.
  if ((flags & fs::kOpenNotPassthroughMask) == 0) reply.allow_interrupt(caller);
  if ((flags & fs::kOpenTruncate) != 0) file->size = 0;
  co_await open_task(state, std::move(registry), std::move(holdings), file->ino, flags,
                     std::move(reply).opening(entry_of(*file)), std::move(answered));
}

// The event that a failed read owes.
void report_read(const Expected<std::vector<char>, Errno>& bytes) {
  if (bytes) return;
  tracing::event(tracing::Level::Error, tracing::kDefaultTarget, "read failed",
                 {{"e", "Errno(" + std::to_string(bytes.error()) + ")"}});
}

// Answers a read with its bytes (or errno) and gives the buffer back: the reply has gone.
void answer_read(fs::FsState& state, ReplyData& reply, Expected<std::vector<char>, Errno> bytes) {
  report_read(bytes);
  answer(reply, bytes);
  if (bytes) fs::give_back_read_buffer(state, std::move(*bytes));
}

// The core's read in a task, answered from there. The count on the handle ends after the answer.
awaitable<void> read_task(StatePtr state, fs::CountedHandle handle, fs::Ino ino, std::int64_t offset,
                          std::uint32_t size, ReplyData reply) {
  auto bytes = co_await fs::read(*state, ino, handle, static_cast<std::uint64_t>(offset), size);
  answer_read(*state, reply, std::move(bytes));
  handle.guard.reset();
}

// The answer of a write that did not wait: its count or its errno.
Expected<std::uint32_t, Errno> written_at_once(const Expected<fs::WriteAttempt, Errno>& attempt) {
  if (!attempt) return unexpected(attempt.error());
  return std::get<std::uint32_t>(*attempt);
}

awaitable<void> write_task(fs::PendingWrite pending, std::int64_t offset, std::vector<char> data, ReplyWrite reply) {
  // Counted in flight until finish_write returns, so a release waits for this write.
  auto written = co_await fs::finish_write(std::move(pending), offset, data);
  answer(reply, written);
}

// `ticket` counts the release in flight until the task ends.
awaitable<void> release_and_reply(StatePtr state, std::shared_ptr<HandleHoldings> holdings,
                                  [[maybe_unused]] std::unique_ptr<ReleasesInFlight::Ticket> ticket,
                                  fs::Ino ino, std::uint64_t fh, std::int32_t flags, ReplyEmpty reply) {
  // The kernel let go of the file before it sent this, so its registration or claim goes first:
  // an open that arrives while the core releases (and perhaps uploads) must not find a
  // registration whose session is ending, and be refused as if a reader still used it.
  holdings->take(fh).reset();
  auto released = co_await fs::release(*state, ino, fh, flags);
  answer(reply, released);
}

// Releases every handle still open. Only their numbers are at hand, so the span of each release
// carries inode 0; a failed upload reports itself.
awaitable<void> release_left_over(StatePtr state, std::shared_ptr<HandleHoldings> holdings,
                                  [[maybe_unused]] std::unique_ptr<ReleasesInFlight::Ticket> ticket) {
  for (std::uint64_t fh : co_await fs::open_file_handles(*state)) {
    holdings->take(fh).reset();
    (void)co_await fs::release(*state, 0, fh, 0);
  }
}

}  // namespace

void FuseAdapter::open(const fuse_session::RequestContext& ctx, const fuse_session::OpenRequest& req, ReplyOpen r) {
  auto span = tracing::span("syscall:open", {{"ino", req.ino}, {"flags", req.flags}});
  auto entered = span.enter();
  // A read-only open may wait for the whole body, any open for an upload of the file; a killed
  // caller need not wait with it. An open that may write or truncate takes its answer back
  // before the core changes anything, and is undone if its caller is gone.
  r.allow_interrupt(ctx.pid);
  spawn(open_task(state_, passthrough_, holdings_, req.ino, req.flags, std::move(r), after_open_answered_));
}

// Made here rather than by mknod and then open, which the kernel falls back to without this:
// only the creation itself knows whether the caller asked for O_EXCL.
void FuseAdapter::create(const fuse_session::RequestContext& ctx, const fuse_session::CreateRequest& req,
                         ReplyCreate r) {
  const std::string shown = printable_name(req.name);
  auto span = tracing::span("syscall:create",
                            {{"parent", req.parent}, {"name", shown}, {"mode", req.mode}, {"flags", req.flags}});
  auto entered = span.enter();
  if (fs::is_read_only(*state_)) return r.error(EPERM);
  spawn(create_task(state_, passthrough_, holdings_, req.parent, std::string(req.name), req.mode, req.flags,
                    ctx.pid, std::move(r), after_open_answered_));
}

void FuseAdapter::read(const fuse_session::RequestContext& ctx, const fuse_session::ReadRequest& req, ReplyData r) {
  auto span = tracing::span("syscall:read", {{"ino", req.ino},
                                             {"fh", req.fh},
                                             {"offset", req.offset},
                                             {"size", req.size},
                                             {"flags", req.flags}});
  auto entered = span.enter();
  auto counted = block_on(fs::lookup_open_handle(*state_, req.fh));
  if (!counted) return r.error(counted.error());
  // Bytes already local are answered here, spliced from the backing file when the reply is
  // large enough; the handle stays counted until after the reply.
  const auto splice = [&r](int fd, std::uint64_t offset, std::uint32_t count) { return r.splice(fd, offset, count); };
  if (auto at_once = fs::try_read(*state_, req.ino, *counted, static_cast<std::uint64_t>(req.offset), req.size, splice)) {
    if (auto* bytes = std::get_if<Expected<std::vector<char>, Errno>>(&*at_once)) {
      answer_read(*state_, r, std::move(*bytes));
    }
    return;
  }
  // The bytes are on their way; a killed caller need not wait for them.
  r.allow_interrupt(ctx.pid);
  spawn(read_task(state_, std::move(*counted), req.ino, req.offset, req.size, std::move(r)));
}

void FuseAdapter::write(const fuse_session::RequestContext& ctx, const fuse_session::WriteRequest& req,
                        ReplyWrite r) {
  auto span = tracing::span("syscall:write", {{"ino", req.ino},
                                              {"fh", req.fh},
                                              {"offset", req.offset},
                                              {"size", req.data.size()},
                                              {"flags", req.flags}});
  auto entered = span.enter();
  // The data stays in the request buffer, which lives until this callback returns.
  const std::span<const char> data(reinterpret_cast<const char*>(req.data.data()), req.data.size());
  // The descriptor's flags as they are now (fcntl may have set or cleared O_APPEND since open).
  const bool at_end = (req.flags & O_APPEND) != 0;
  auto attempt = block_on(fs::try_write(*state_, req.ino, req.fh, req.offset, data, at_end));
  auto* pending = attempt ? std::get_if<fs::PendingWrite>(&*attempt) : nullptr;
  if (!pending) return answer(r, written_at_once(attempt));
  // No later write of this file can overtake the parked one: the kernel sends the next only
  // after this one's reply. It may wait for a whole upload; a killed caller need not wait with
  // it. The write is made all the same, before the release of its handle goes on.
  r.allow_interrupt(ctx.pid);
  spawn(write_task(std::move(*pending), req.offset, std::vector<char>(data.begin(), data.end()), std::move(r)));
}

void FuseAdapter::flush(const fuse_session::RequestContext& ctx, const fuse_session::FlushRequest& req, ReplyEmpty r) {
  auto span = tracing::span("syscall:flush", {{"ino", req.ino}, {"fh", req.fh}});
  auto entered = span.enter();
  fsync(ctx, fuse_session::FsyncRequest{.ino = req.ino, .fh = req.fh, .datasync = true}, std::move(r));
}

void FuseAdapter::fsync(const fuse_session::RequestContext& ctx, const fuse_session::FsyncRequest& req, ReplyEmpty r) {
  auto span = tracing::span("syscall:fsync", {{"ino", req.ino}, {"fh", req.fh}, {"datasync", req.datasync}});
  auto entered = span.enter();
  // Only a descriptor syncs or flushes, so the kernel has finished this handle's open: a claim
  // of it need no longer keep readers of the file off passthrough (and their mappings with it).
  // A writer that has written and closed a file must not leave the next reader without a
  // mapping for the moment its release takes to arrive.
  holdings_->settle(req.fh).reset();
  auto counted = block_on(fs::lookup_open_handle(*state_, req.fh));
  if (!counted) return r.error(counted.error());
  auto sync = [ino = req.ino, fh = req.fh, datasync = req.datasync](fs::FsState& state, const fs::CountedHandle&) {
    return fs::fsync(state, ino, fh, datasync);
  };
  // An upload may take long, and a process killed in close(2) waits for it in the flush. The
  // upload goes on without the caller, and the release uploads whatever it leaves unsaved. A
  // killed process closes its files as it exits, with no interrupt to come, so its flush of
  // unsaved changes is answered as soon as that shows: nobody reads that answer. A process that
  // exits of its own accord still waits for its uploads, as it always has. The look at the
  // caller must not hold up the flush: a close inside execve blocks it until the flush ends.
  r.allow_interrupt(ctx.pid);
  if (fs::has_unsaved_changes(*counted)) r.interrupt_when(ctx.pid, fuse_session::caller_exits_by_signal);
  spawn(answer_counted(state_, std::move(*counted), sync, std::move(r)));
}

void FuseAdapter::release(const fuse_session::RequestContext&, const fuse_session::ReleaseRequest& req, ReplyEmpty r) {
  auto span = tracing::span("syscall:release",
                            {{"ino", req.ino}, {"fh", req.fh}, {"flags", req.flags}, {"flush", req.flush}});
  auto entered = span.enter();
  // Counted before the task starts, so that the end of the session cannot come between.
  auto ticket = std::make_unique<ReleasesInFlight::Ticket>(releases_);
  spawn(release_and_reply(state_, holdings_, std::move(ticket), req.ino, req.fh, req.flags, std::move(r)));
}

void FuseAdapter::finish_releases() {
  releases_->wait_idle();
  spawn(release_left_over(state_, holdings_, std::make_unique<ReleasesInFlight::Ticket>(releases_)));
  releases_->wait_idle();
}

}  // namespace vorn::fuse
