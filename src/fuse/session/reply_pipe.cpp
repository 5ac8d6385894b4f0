#include "fuse/session/reply_pipe.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "fuse/session/init.hpp"

namespace vorn::fuse_session {

std::unique_ptr<ReplyPipe> ReplyPipe::open() {
  // Non-blocking both ways: a call that would wait on the pipe (it can only be a fault in the
  // slot count) fails instead, and a drain stops once the pipe is empty.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return nullptr;
  OwnedFd read_end(fds[0]);
  OwnedFd write_end(fds[1]);
  constexpr int kBytes = static_cast<int>(kReplyPipeSlots * kPageSize);
  if (::fcntl(write_end.get(), F_SETPIPE_SZ, kBytes) != kBytes) return nullptr;
  return std::unique_ptr<ReplyPipe>(new ReplyPipe(std::move(read_end), std::move(write_end)));
}

std::optional<ReplyPipe::Hold> ReplyPipe::try_hold() {
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock() || abandoned_) return std::nullopt;
  return Hold(*this, std::move(lock));
}

void ReplyPipe::drain() {
  char sink[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(read_end_.get(), sink, sizeof(sink));
    if (n > 0 || (n < 0 && errno == EINTR)) continue;
    if (n < 0 && errno == EAGAIN) return;  // empty
    // Something stays in the pipe (a page the kernel will not hand over): a later reply would
    // go out behind it, so no reply uses this pipe again.
    abandoned_ = true;
    return;
  }
}

bool ReplyPipe::Hold::send(int device, const abi::OutHeader& header, int fd, uint64_t offset, uint32_t count) {
  // The file's pages lie in the pipe as they lie in the file: an unaligned start costs a slot.
  const uint64_t pages = (offset % kPageSize + count + kPageSize - 1) / kPageSize;
  if (1 + pages > kReplyPipeSlots) return false;

  const int in = pipe_->write_end_.get();
  const int out = pipe_->read_end_.get();
  const auto failed = [this] {
    pipe_->drain();
    return false;
  };
  if (::write(in, &header, sizeof(header)) != static_cast<ssize_t>(sizeof(header))) return failed();
  loff_t from = static_cast<loff_t>(offset);
  for (uint32_t left = count; left > 0;) {
    const ssize_t n = ::splice(fd, &from, in, nullptr, left, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return failed();  // an error, or the end of the file before `count` bytes
    left -= static_cast<uint32_t>(n);
  }
  // The device takes a message in one call; it moves the pipe's buffers into the reply, which
  // copies their bytes into the reader's pages.
  const size_t len = sizeof(header) + count;
  const ssize_t n = ::splice(out, nullptr, device, nullptr, len, 0);
  if (n == static_cast<ssize_t>(len)) return true;
  const int error = n < 0 ? errno : EIO;
  pipe_->drain();
  // ENOENT: the kernel dropped the request (interrupted); ENODEV: the session is gone.
  return error == ENOENT || error == ENODEV;
}

}  // namespace vorn::fuse_session
