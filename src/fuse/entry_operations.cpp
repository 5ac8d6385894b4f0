// Lookups, attributes and namespace changes: each callback refuses what it must on the worker
// thread and hands the rest to one core operation in a task.
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string>
#include <utility>

#include "fs/operations.hpp"
#include "fuse/fuse_adapter.hpp"
#include "fuse/name_rule.hpp"
#include "fuse/reply_values.hpp"
#include "tracing/span.hpp"

namespace vorn::fuse {
namespace {

using boost::asio::awaitable;
using fuse_session::ReplyAttr;
using fuse_session::ReplyEmpty;
using fuse_session::ReplyEntry;

tracing::FieldArgValue optional_field(const std::optional<std::uint64_t>& value) {
  return value ? tracing::FieldArgValue(*value) : tracing::FieldArgValue(tracing::empty);
}

// The operations behind the callbacks, each with the name rule in front of the core.

awaitable<Expected<fs::NodeAttr, Errno>> lookup_named(fs::FsState& state, fs::Ino parent, std::string name,
                                                      fs::OnRemoteWait on_wait) {
  auto text = utf8_name(std::move(name));
  if (!text) co_return unexpected(text.error());
  co_return co_await fs::lookup_node(state, parent, std::move(*text), on_wait);
}

awaitable<Expected<fs::NodeAttr, Errno>> attributes(fs::FsState& state, fs::Ino ino, std::optional<std::uint64_t> fh,
                                                    fs::OnRemoteWait on_wait) {
  if (fh) co_return co_await fs::get_node_for_handle(state, ino, *fh);
  auto attr = co_await fs::get_node(state, ino, on_wait);
  if (!attr && attr.error() == ENOENT) {
    // fstat of a file removed or moved away while open asks by its inode alone; so does fstat
    // of an open directory that we moved, whose inode cannot be looked up again.
    if (auto open_file = co_await fs::get_open_node(state, ino)) co_return open_file;
    if (auto open_dir = co_await fs::get_open_dir_node(state, ino, on_wait)) co_return open_dir;
  }
  if (!attr) co_return unexpected(stale_if_gone(attr.error()));
  co_return attr;
}

awaitable<Expected<fs::NodeAttr, Errno>> mknod_named(fs::FsState& state, fs::Ino parent, std::string name,
                                                     std::uint32_t mode) {
  auto text = utf8_name(std::move(name));
  if (!text) co_return unexpected(text.error());
  co_return co_await fs::mknod(state, parent, std::move(*text), mode);
}

awaitable<Expected<void, Errno>> unlink_named(fs::FsState& state, fs::Ino parent, std::string name) {
  auto text = utf8_name(std::move(name));
  if (!text) co_return unexpected(text.error());
  co_return co_await fs::unlink(state, parent, std::move(*text));
}

awaitable<Expected<void, Errno>> rmdir_named(fs::FsState& state, fs::Ino parent, std::string name) {
  auto text = utf8_name(std::move(name));
  if (!text) co_return unexpected(text.error());
  co_return co_await fs::rmdir(state, parent, std::move(*text));
}

// A rename does more than answer: after the reply it has the kernel forget both names.
awaitable<void> rename_task(std::shared_ptr<fs::FsState> state, fuse_session::Notifier notifier, fs::Ino parent,
                            std::string name, fs::Ino newparent, std::string newname, ReplyEmpty reply) {
  auto from = utf8_name(std::move(name));
  if (!from) co_return reply.error(from.error());
  auto to = utf8_name(std::move(newname));
  if (!to) co_return reply.error(to.error());
  auto renamed = co_await fs::rename(*state, parent, *from, newparent, *to);
  answer(reply, renamed);
  if (!renamed) co_return;
  // The kernel moved its cached entry along with the rename, so the new name still leads to the
  // old path's inode until the entry expires; forget both names so the next use looks them up.
  // Only after the reply: the kernel processes these under the directory lock that the rename
  // holds until then, which is also why they go through the notifier's own thread.
  (void)notifier.inval_entry(parent, std::move(*from));
  (void)notifier.inval_entry(newparent, std::move(*to));
}

}  // namespace

// Lookups and attributes only read: when the caller is killed while they wait for a listing,
// it is answered at once and the listing still lands in the cache. The kernel counts no lookup
// for an entry it never got, and the core keeps no lookup counts to disagree with it.
void FuseAdapter::lookup(const fuse_session::RequestContext& ctx, const fuse_session::LookupRequest& req,
                         ReplyEntry r) {
  const std::string shown = printable_name(req.name);
  auto span = tracing::span("syscall:lookup", {{"parent", req.parent}, {"name", shown}});
  auto entered = span.enter();
  auto lookup = [parent = req.parent, name = std::string(req.name)](fs::FsState& state,
                                                                     fs::OnRemoteWait on_wait) mutable {
    return lookup_named(state, parent, std::move(name), on_wait);
  };
  spawn(answer_interruptible(state_, ctx.pid, std::move(lookup), std::move(r)));
}

void FuseAdapter::getattr(const fuse_session::RequestContext& ctx, const fuse_session::GetattrRequest& req,
                          ReplyAttr r) {
  auto span = tracing::span("syscall:getattr", {{"ino", req.ino}, {"fh", optional_field(req.fh)}});
  auto entered = span.enter();
  auto getattr = [ino = req.ino, fh = req.fh](fs::FsState& state, fs::OnRemoteWait on_wait) {
    return attributes(state, ino, fh, on_wait);
  };
  spawn(answer_interruptible(state_, ctx.pid, std::move(getattr), std::move(r)));
}

// Namespace changes and truncations are never answered before the core ends them. The kernel
// holds the directories' (or the file's) locks until the answer; answered early, the change
// could still reach the store after a later change of the same names that those locks would
// have kept behind it.
void FuseAdapter::setattr(const fuse_session::RequestContext&, const fuse_session::SetattrRequest& req, ReplyAttr r) {
  auto span = tracing::span("syscall:setattr",
                            {{"ino", req.ino}, {"size", optional_field(req.size)}, {"fh", optional_field(req.fh)}});
  auto entered = span.enter();
  if (fs::is_read_only(*state_)) return r.error(EPERM);
  // Only the length of a file can change here; owners, modes and times are the store's.
  const bool other_change = req.mode || req.uid || req.gid || req.atime || req.mtime || req.ctime;
  if (other_change) return r.error(EOPNOTSUPP);
  if (!req.size) {
    tracing::event(tracing::Level::Warn, tracing::kDefaultTarget, "setattr called without supported attribute change");
    return r.error(EOPNOTSUPP);
  }
  spawn_answer(fs::truncate(*state_, req.ino, *req.size, req.fh), std::move(r));
}

void FuseAdapter::mknod(const fuse_session::RequestContext&, const fuse_session::MknodRequest& req, ReplyEntry r) {
  const std::string shown = printable_name(req.name);
  auto span = tracing::span("syscall:mknod", {{"parent", req.parent}, {"name", shown}, {"mode", req.mode}});
  auto entered = span.enter();
  if (fs::is_read_only(*state_)) return r.error(EPERM);
  const std::uint32_t type = req.mode & S_IFMT;
  if (type != S_IFDIR && type != S_IFREG) return r.error(ENOSYS);
  spawn_answer(mknod_named(*state_, req.parent, std::string(req.name), req.mode), std::move(r));
}

void FuseAdapter::mkdir(const fuse_session::RequestContext& ctx, const fuse_session::MkdirRequest& req, ReplyEntry r) {
  const std::string shown = printable_name(req.name);
  auto span = tracing::span("syscall:mkdir", {{"parent", req.parent}, {"name", shown}, {"mode", req.mode}});
  auto entered = span.enter();
  const fuse_session::MknodRequest as_mknod{
      .parent = req.parent, .name = req.name, .mode = req.mode | S_IFDIR, .rdev = 0, .umask = req.umask};
  mknod(ctx, as_mknod, std::move(r));
}

void FuseAdapter::unlink(const fuse_session::RequestContext&, const fuse_session::UnlinkRequest& req, ReplyEmpty r) {
  const std::string shown = printable_name(req.name);
  auto span = tracing::span("syscall:unlink", {{"parent", req.parent}, {"name", shown}});
  auto entered = span.enter();
  spawn_answer(unlink_named(*state_, req.parent, std::string(req.name)), std::move(r));
}

void FuseAdapter::rmdir(const fuse_session::RequestContext&, const fuse_session::RmdirRequest& req, ReplyEmpty r) {
  const std::string shown = printable_name(req.name);
  auto span = tracing::span("syscall:rmdir", {{"parent", req.parent}, {"name", shown}});
  auto entered = span.enter();
  spawn_answer(rmdir_named(*state_, req.parent, std::string(req.name)), std::move(r));
}

void FuseAdapter::rename(const fuse_session::RequestContext&, const fuse_session::RenameRequest& req, ReplyEmpty r) {
  const std::string shown = printable_name(req.name);
  const std::string shown_new = printable_name(req.newname);
  auto span = tracing::span("syscall:rename", {{"parent", req.parent},
                                               {"name", shown},
                                               {"newparent", req.newparent},
                                               {"newname", shown_new},
                                               {"flags", req.flags}});
  auto entered = span.enter();
  // The core renames plainly; carrying out a no-replace or exchange that way would destroy what
  // the caller asked to keep. EINVAL makes tools fall back to a plain rename.
  if (req.flags != 0) return r.error(EINVAL);
  spawn(rename_task(state_, notifier_, req.parent, std::string(req.name), req.newparent, std::string(req.newname),
                    std::move(r)));
}

}  // namespace vorn::fuse
