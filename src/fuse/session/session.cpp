#include "fuse/session/session.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "fuse/session/abi.hpp"
#include "fuse/session/channel.hpp"
#include "fuse/session/dispatch.hpp"
#include "fuse/session/filesystem.hpp"
#include "fuse/session/init.hpp"

namespace vorn::fuse_session {
namespace {

Expected<OwnedFd, Errno> clone_descriptor(int session_fd) {
  OwnedFd fd(::open("/dev/fuse", O_RDWR | O_CLOEXEC));
  if (!fd.valid()) return unexpected(errno);
  uint32_t source = static_cast<uint32_t>(session_fd);
  if (::ioctl(fd.get(), abi::kDevIocClone, &source) != 0) return unexpected(errno);
  return fd;
}

// The first fatal read error of any worker.
class RunOutcome {
 public:
  void fail(Errno e) {
    std::lock_guard lock(mutex_);
    if (!error_) error_ = e;
  }
  std::optional<Errno> error() const {
    std::lock_guard lock(mutex_);
    return error_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<Errno> error_;
};

// Reads and dispatches until the descriptor reports the end of the session.
void serve(Filesystem& fs, const std::shared_ptr<Channel>& channel, unsigned worker,
           RunOutcome& outcome) {
  // Sized for the largest write the kernel may send; it rejects reads into smaller buffers.
  std::unique_ptr<std::byte[]> buffer(new std::byte[kRequestBufferSize]);
  for (;;) {
    const ssize_t n = ::read(channel->fd(), buffer.get(), kRequestBufferSize);
    if (n < 0) {
      // ENOENT: the request was interrupted before we read it.
      if (errno == EINTR || errno == EAGAIN || errno == ENOENT) continue;
      // ENODEV: the mount has ended. ECONNABORTED: the kernel aborted the connection, which it
      // also does when a lazily detached mount ends with requests still queued (seen on this
      // machine's kernel). Either way nothing more can come, and the program ends as after an
      // unmount, finishing the uploads it has in hand.
      if (errno != ENODEV && errno != ECONNABORTED) outcome.fail(errno);
      return;
    }
    if (n == 0) return;
    dispatch(fs, channel, std::span<const std::byte>(buffer.get(), static_cast<size_t>(n)), worker);
  }
}

}  // namespace

Expected<std::unique_ptr<Session>, MountError> Session::mount(std::shared_ptr<Filesystem> fs,
                                                              std::string mountpoint,
                                                              SessionOptions options) {
  if (options.workers == 0) return unexpected(MountError{EINVAL, "at least one worker is needed"});
  auto mounted = mount_fuse(mountpoint, options.mount);
  if (!mounted) return unexpected(std::move(mounted).error());
  return std::unique_ptr<Session>(
      new Session(std::move(fs), std::move(mountpoint), std::move(options), std::move(*mounted)));
}

Session::Session(std::shared_ptr<Filesystem> fs, std::string mountpoint, SessionOptions options,
                 MountedFd mounted)
    : fs_(std::move(fs)),
      mountpoint_(std::move(mountpoint)),
      options_(std::move(options)),
      method_(mounted.method),
      connection_(std::make_shared<Connection>(std::move(mounted.fd))),
      notify_(std::make_shared<NotifyQueue>(connection_)) {}

Session::~Session() {
  if (mounted_) (void)unmount(true);
  end();
}

void Session::end() {
  connection_->end();
  notify_->stop();
}

bool Session::passthrough() const { return connection_->passthrough(); }

Expected<BackingPtr, Errno> Session::open_backing(int fd) const {
  return BackingRegistration::open(connection_, fd);
}

Expected<void, MountError> Session::unmount(bool lazy) {
  auto r = unmount_fuse(mountpoint_, method_, lazy);
  if (r) mounted_ = false;
  return r;
}

Expected<void, MountError> Session::run() {
  // The workers' descriptors first: a worker cannot do without its own, while a reply pipe only
  // spares copies, so descriptors that run short go without pipes rather than without workers.
  std::vector<OwnedFd> clones;
  for (unsigned i = 1; i < options_.workers; ++i) {
    auto fd = clone_descriptor(connection_->fd());
    if (!fd) {
      return unexpected(MountError{fd.error(), std::string("cannot clone the FUSE descriptor: ") +
                                                   std::strerror(fd.error())});
    }
    clones.push_back(std::move(*fd));
  }
  std::vector<std::shared_ptr<Channel>> channels;
  // Each channel splices large READ replies through a pipe of its own, when it gets one.
  channels.push_back(std::make_shared<Channel>(connection_, ReplyPipe::open()));
  for (OwnedFd& fd : clones) {
    channels.push_back(std::make_shared<Channel>(connection_, std::move(fd), ReplyPipe::open()));
  }

  RunOutcome outcome;
  std::vector<std::thread> workers;
  workers.reserve(channels.size());
  for (unsigned i = 0; i < channels.size(); ++i) {
    workers.emplace_back([this, &outcome, channel = channels[i], i] {
      serve(*fs_, channel, i, outcome);
      // A worker that failed takes the mount down so that the others see ENODEV too.
      if (outcome.error()) (void)unmount_fuse(mountpoint_, method_, true);
    });
  }
  for (std::thread& t : workers) t.join();
  mounted_ = false;
  end();
  if (auto e = outcome.error()) {
    return unexpected(MountError{*e, std::string("reading FUSE requests failed: ") + std::strerror(*e)});
  }
  return {};
}

}  // namespace vorn::fuse_session
