// Helpers for tests that speak the device protocol over plain byte buffers and pipes.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "fuse/session/abi.hpp"
#include "fuse/session/channel.hpp"

namespace vorn::fuse_session::testing {

// Builds one kernel request: in header, then the parts in order.
class MessageBuilder {
 public:
  explicit MessageBuilder(abi::Opcode op, uint64_t nodeid = 1, uint64_t unique = 7) {
    header_.opcode = static_cast<uint32_t>(op);
    header_.nodeid = nodeid;
    header_.unique = unique;
    header_.uid = 1000;
    header_.gid = 100;
    header_.pid = 4242;
  }
  template <class T>
  MessageBuilder& raw(const T& value) {
    const auto* p = reinterpret_cast<const std::byte*>(&value);
    body_.insert(body_.end(), p, p + sizeof(T));
    return *this;
  }
  MessageBuilder& raw_prefix(const void* value, size_t n) {
    const auto* p = static_cast<const std::byte*>(value);
    body_.insert(body_.end(), p, p + n);
    return *this;
  }
  MessageBuilder& name(std::string_view s) {
    const auto* p = reinterpret_cast<const std::byte*>(s.data());
    body_.insert(body_.end(), p, p + s.size());
    body_.push_back(std::byte{0});
    return *this;
  }
  MessageBuilder& text(std::string_view s) {  // no terminating NUL
    const auto* p = reinterpret_cast<const std::byte*>(s.data());
    body_.insert(body_.end(), p, p + s.size());
    return *this;
  }
  std::vector<std::byte> build() const {
    return build_with_len(static_cast<uint32_t>(sizeof(abi::InHeader) + body_.size()));
  }
  std::vector<std::byte> build_with_len(uint32_t len) const {
    abi::InHeader h = header_;
    h.len = len;
    std::vector<std::byte> out(sizeof(h) + body_.size());
    std::memcpy(out.data(), &h, sizeof(h));
    if (!body_.empty()) std::memcpy(out.data() + sizeof(h), body_.data(), body_.size());
    return out;
  }

 private:
  abi::InHeader header_{};
  std::vector<std::byte> body_;
};

// A channel whose "device" is a pipe: what replies write can be read back as bytes. With a
// reply pipe, large READ replies are spliced into the device as they are into /dev/fuse; the
// device then takes messages of up to 1 MiB.
struct PipeChannel {
  int read_fd = -1;
  std::shared_ptr<Connection> connection;
  std::shared_ptr<Channel> channel;

  explicit PipeChannel(std::unique_ptr<ReplyPipe> reply_pipe = nullptr,
                       InterruptTable::DyingTest dying = caller_is_dying) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) std::abort();
    read_fd = fds[0];
    if (reply_pipe && ::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20) < 0) std::abort();
    connection = std::make_shared<Connection>(OwnedFd(fds[1]), dying);
    channel = std::make_shared<Channel>(connection, std::move(reply_pipe));
  }
  ~PipeChannel() { ::close(read_fd); }
  PipeChannel(const PipeChannel&) = delete;
  PipeChannel& operator=(const PipeChannel&) = delete;

  // One message written by a reply; none when nothing was written. Each writev to a pipe below
  // its capacity arrives whole, and the header tells its length.
  std::optional<std::vector<std::byte>> next() {
    abi::OutHeader h{};
    const ssize_t n = ::read(read_fd, &h, sizeof(h));
    if (n <= 0) return std::nullopt;
    if (n != static_cast<ssize_t>(sizeof(h)) || h.len < sizeof(h)) std::abort();
    std::vector<std::byte> msg(h.len);
    std::memcpy(msg.data(), &h, sizeof(h));
    size_t got = sizeof(h);
    while (got < h.len) {
      const ssize_t m = ::read(read_fd, msg.data() + got, h.len - got);
      if (m <= 0) std::abort();
      got += static_cast<size_t>(m);
    }
    return msg;
  }
};

inline abi::OutHeader header_of(const std::vector<std::byte>& msg) {
  abi::OutHeader h{};
  std::memcpy(&h, msg.data(), sizeof(h));
  return h;
}

template <class T>
T body_of(const std::vector<std::byte>& msg, size_t at = 0) {
  T value{};
  if (msg.size() < sizeof(abi::OutHeader) + at + sizeof(T)) std::abort();
  std::memcpy(&value, msg.data() + sizeof(abi::OutHeader) + at, sizeof(T));
  return value;
}

}  // namespace vorn::fuse_session::testing
