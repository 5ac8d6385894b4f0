// The FUSE adapter: the filesystem that the FUSE session serves. It keeps no filesystem state of
// its own; each callback hands its request to the filesystem core (fs/operations.hpp, its only
// view of the core) as a task on the runtime and turns the core's value or errno into the
// kernel's reply. What it does keep is the kernel's side of open files: which backing
// registration each inode and each open handle holds.
//
//   auto adapter = std::make_shared<fuse::FuseAdapter>(runtime, state);
//   auto session = fuse_session::Session::mount(adapter, mountpoint, options);
//   adapter->set_notifier((*session)->notifier());
//   (*session)->run();
//
// Conventions every callback follows: a span "syscall:<op>" entered on the worker thread and
// carried into the task (`spawn`); names checked for UTF-8 in the task (EILSEQ); the core's
// result answered through `answer`, errors unchanged; EPERM, never EROFS, for refusals on a
// read-only mount. Opcodes without a callback here are answered ENOSYS by the session.
#pragma once

#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "fs/operations.hpp"
#include "fuse/answer.hpp"
#include "fuse/handle_holdings.hpp"
#include "fuse/passthrough_registry.hpp"
#include "fuse/releases_in_flight.hpp"
#include "fuse/session/filesystem.hpp"
#include "fuse/session/notifier.hpp"

namespace vorn::fuse {

class FuseAdapter final : public fuse_session::Filesystem {
 public:
  // `runtime` runs every task; FUSE worker threads only ever wait on it, never run it.
  FuseAdapter(boost::asio::any_io_executor runtime, std::shared_ptr<fs::FsState> state);
  ~FuseAdapter() override;

  // The session's notifier, for the kernel cache invalidations after a rename. Set it between
  // Session::mount and Session::run; without one, renames invalidate nothing.
  void set_notifier(fuse_session::Notifier notifier);
  // For tests: runs on the runtime thread of an open on a mount with passthrough right after the
  // open has been answered with a handle (or a write-mode open refused), before its task goes
  // on: where a thread that the system pauses under load would stop. Set it before the opens it
  // should see.
  void set_after_open_answered(std::function<void()> hook);
  // Once the session has ended, before the runtime stops: waits for every release the kernel
  // sent, then releases the handles whose release the kernel dropped when the mount ended, so
  // the unsaved changes of each reach the store (or its upload's failure is reported). Blocks;
  // for the main thread.
  void finish_releases();

  Expected<void, Errno> init(fuse_session::InitConfig& config) override;
  void statfs(const fuse_session::RequestContext&, const fuse_session::StatfsRequest&,
              fuse_session::ReplyStatfs r) override;
  void create(const fuse_session::RequestContext&, const fuse_session::CreateRequest&,
              fuse_session::ReplyCreate r) override;
  void fallocate(const fuse_session::RequestContext&, const fuse_session::FallocateRequest&,
                 fuse_session::ReplyEmpty r) override;

  // Entries and attributes.
  void lookup(const fuse_session::RequestContext&, const fuse_session::LookupRequest&,
              fuse_session::ReplyEntry r) override;
  void getattr(const fuse_session::RequestContext&, const fuse_session::GetattrRequest&,
               fuse_session::ReplyAttr r) override;
  void setattr(const fuse_session::RequestContext&, const fuse_session::SetattrRequest&,
               fuse_session::ReplyAttr r) override;
  void mknod(const fuse_session::RequestContext&, const fuse_session::MknodRequest&,
             fuse_session::ReplyEntry r) override;
  void mkdir(const fuse_session::RequestContext&, const fuse_session::MkdirRequest&,
             fuse_session::ReplyEntry r) override;
  void unlink(const fuse_session::RequestContext&, const fuse_session::UnlinkRequest&,
              fuse_session::ReplyEmpty r) override;
  void rmdir(const fuse_session::RequestContext&, const fuse_session::RmdirRequest&,
             fuse_session::ReplyEmpty r) override;
  void rename(const fuse_session::RequestContext&, const fuse_session::RenameRequest&,
              fuse_session::ReplyEmpty r) override;

  // Directory handles.
  void opendir(const fuse_session::RequestContext&, const fuse_session::OpendirRequest&,
               fuse_session::ReplyOpen r) override;
  void readdir(const fuse_session::RequestContext&, const fuse_session::ReaddirRequest&,
               fuse_session::ReplyDirectory r) override;
  void releasedir(const fuse_session::RequestContext&, const fuse_session::ReleasedirRequest&,
                  fuse_session::ReplyEmpty r) override;

  // Files.
  void open(const fuse_session::RequestContext&, const fuse_session::OpenRequest&,
            fuse_session::ReplyOpen r) override;
  void read(const fuse_session::RequestContext&, const fuse_session::ReadRequest&,
            fuse_session::ReplyData r) override;
  void write(const fuse_session::RequestContext&, const fuse_session::WriteRequest&,
             fuse_session::ReplyWrite r) override;
  void flush(const fuse_session::RequestContext&, const fuse_session::FlushRequest&,
             fuse_session::ReplyEmpty r) override;
  void fsync(const fuse_session::RequestContext&, const fuse_session::FsyncRequest&,
             fuse_session::ReplyEmpty r) override;
  void release(const fuse_session::RequestContext&, const fuse_session::ReleaseRequest&,
               fuse_session::ReplyEmpty r) override;

 private:
  // The spawned dispatch: `task` runs on the runtime, detached, inside the span that is current
  // on the worker (the callback's "syscall:" span, entered before any refusal).
  void spawn(boost::asio::awaitable<void> task) const;
  // The spawned dispatch of a callback that only awaits `operation` and answers with its result
  // (fuse/answer.hpp); the task holds the state meanwhile.
  template <class Reply, class T>
  void spawn_answer(boost::asio::awaitable<Expected<T, Errno>> operation, Reply reply) const {
    spawn(answer_with(state_, std::move(operation), std::move(reply)));
  }

  boost::asio::any_io_executor runtime_;
  std::shared_ptr<fs::FsState> state_;
  // Kernel-facing facts the core cannot see: where rename invalidations go, which backing
  // registration is live on each inode, and what each open file handle holds of it.
  fuse_session::Notifier notifier_;
  std::shared_ptr<PassthroughRegistry> passthrough_;
  std::shared_ptr<HandleHoldings> holdings_;
  std::shared_ptr<ReleasesInFlight> releases_;
  std::function<void()> after_open_answered_;
};

}  // namespace vorn::fuse
