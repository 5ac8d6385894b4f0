// The descriptors of one FUSE session. `Connection` is the session as a whole (its /dev/fuse
// descriptor, the negotiated protocol, whether it has ended); a `Channel` is one descriptor that
// a worker reads from (the session's own or a clone), to which the replies of the requests read
// from it must go. Replies hold their channel by shared pointer, so a descriptor stays open (and
// its number cannot be reused) while any reply could still write to it; once the session has
// ended, writes are skipped. A channel may have a pipe of its own for spliced READ replies.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

#include "base/expected.hpp"
#include "base/owned_fd.hpp"
#include "fuse/session/abi.hpp"
#include "fuse/session/interrupts.hpp"
#include "fuse/session/reply_pipe.hpp"

namespace vorn::fuse_session {

class Connection {
 public:
  // `dying` tells whether a request's caller is being killed (interrupts.hpp).
  explicit Connection(OwnedFd session_fd, InterruptTable::DyingTest dying = caller_is_dying)
      : fd_(std::move(session_fd)), interrupts_(dying) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int fd() const { return fd_.get(); }

  bool ended() const { return ended_.load(std::memory_order_acquire); }
  void end() { ended_.store(true, std::memory_order_release); }

  // Set once by INIT, before the kernel sends anything else.
  bool initialized() const { return initialized_.load(std::memory_order_acquire); }
  uint32_t proto_minor() const { return proto_minor_.load(std::memory_order_acquire); }
  bool passthrough() const { return passthrough_.load(std::memory_order_acquire); }
  void set_initialized(uint32_t minor, bool passthrough) {
    proto_minor_.store(minor, std::memory_order_release);
    passthrough_.store(passthrough, std::memory_order_release);
    initialized_.store(true, std::memory_order_release);
  }

  // The requests that an interrupt may answer (see interrupts.hpp).
  InterruptTable& interrupts() { return interrupts_; }

  // One whole message to the session descriptor (notifications). ENODEV once ended.
  Expected<void, Errno> write(std::span<const iovec> parts) const;

 private:
  OwnedFd fd_;
  std::atomic<bool> ended_{false};
  std::atomic<bool> initialized_{false};
  std::atomic<uint32_t> proto_minor_{0};
  std::atomic<bool> passthrough_{false};
  InterruptTable interrupts_;
};

class Channel {
 public:
  // The session descriptor itself. Without `pipe`, every reply is written.
  explicit Channel(std::shared_ptr<Connection> connection, std::unique_ptr<ReplyPipe> pipe = nullptr)
      : connection_(std::move(connection)), fd_(connection_->fd()), pipe_(std::move(pipe)) {}
  // A descriptor of its own (a clone).
  Channel(std::shared_ptr<Connection> connection, OwnedFd own, std::unique_ptr<ReplyPipe> pipe = nullptr)
      : connection_(std::move(connection)), own_(std::move(own)), fd_(own_.get()), pipe_(std::move(pipe)) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  int fd() const { return fd_; }
  const std::shared_ptr<Connection>& connection() const { return connection_; }

  // One whole reply. ENODEV once the session has ended (nothing is written then).
  Expected<void, Errno> write(std::span<const iovec> parts) const;

  // One reply of `header` and `count` bytes of `fd` at `offset`, spliced through the channel's
  // pipe (see ReplyPipe::Hold::send). False when it was not sent that way: the channel has no
  // pipe, another reply holds it, or the send failed; the caller then writes the reply. True
  // once the session has ended, with nothing written.
  bool splice(const abi::OutHeader& header, int fd, uint64_t offset, uint32_t count) const;

  // The pipe, or null when the channel has none.
  ReplyPipe* reply_pipe() const { return pipe_.get(); }

 private:
  std::shared_ptr<Connection> connection_;
  OwnedFd own_;
  int fd_;
  std::unique_ptr<ReplyPipe> pipe_;
};

// Writes `parts` with one writev, as the device needs each message in one write.
Expected<void, Errno> write_message(int fd, std::span<const iovec> parts);

}  // namespace vorn::fuse_session
