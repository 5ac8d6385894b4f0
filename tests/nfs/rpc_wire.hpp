// Test-side ONC RPC: building call records byte by byte and reading replies, independently of
// the server's own header code, plus a blocking loopback client for the socket tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "nfs/server/record_marking.hpp"
#include "nfs/server/xdr.hpp"

namespace vorn::nfs_server::testing {

inline constexpr std::uint32_t kAuthNone = 0;
inline constexpr std::uint32_t kAuthSys = 1;

struct CallFields {
  std::uint32_t xid = 1;
  std::uint32_t program = 100003;
  std::uint32_t version = 3;
  std::uint32_t procedure = 0;
  std::uint32_t flavor = kAuthSys;
  std::uint32_t rpc_version = 2;
};

// A call record (no record mark) with `args` after the header.
inline std::vector<char> call_record(const CallFields& fields, const std::vector<char>& args = {}) {
  XdrWriter w;
  w.u32(fields.xid);
  w.u32(0);  // CALL
  w.u32(fields.rpc_version);
  w.u32(fields.program);
  w.u32(fields.version);
  w.u32(fields.procedure);
  w.u32(fields.flavor);
  if (fields.flavor == kAuthSys) {
    XdrWriter body;
    body.u32(12345);       // stamp
    body.string("tester");  // machine name
    body.u32(1000);
    body.u32(1000);
    body.u32(1);
    body.u32(1000);
    w.var_opaque(body.bytes());
  } else {
    w.u32(0);
  }
  w.u32(kAuthNone);  // verifier
  w.u32(0);
  std::vector<char> out = w.take();
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

inline std::vector<char> with_mark(std::vector<char> record) {
  std::vector<char> out = start_record(record.size());
  out.insert(out.end(), record.begin(), record.end());
  finish_record(out);
  return out;
}

struct ParsedReply {
  std::uint32_t xid = 0;
  std::uint32_t reply_stat = 0;  // 0 accepted, 1 denied
  std::uint32_t stat = 0;        // accept_stat, or reject_stat when denied
  std::vector<char> rest;        // what follows that word
  // Reads `rest`: only of a reply that outlives the reader.
  XdrReader results() const& { return XdrReader(rest); }
  XdrReader results() const&& = delete;
};

// Reads a reply record (with or without its record mark).
inline ParsedReply parse_reply(const std::vector<char>& record, bool has_mark = true) {
  XdrReader r(std::span<const char>(record).subspan(has_mark ? kRecordMarkBytes : 0));
  ParsedReply p;
  p.xid = r.u32();
  (void)r.u32();  // REPLY
  p.reply_stat = r.u32();
  if (p.reply_stat == 0) {
    (void)r.u32();  // verifier
    (void)r.var_opaque(400);
  }
  p.stat = r.u32();
  auto rest = r.rest();
  p.rest.assign(rest.begin(), rest.end());
  return p;
}

// A blocking loopback TCP client.
class RawClient {
 public:
  // `receive_limit` only keeps a broken test from waiting for good.
  explicit RawClient(std::uint16_t port, std::chrono::seconds receive_limit = std::chrono::seconds(0)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receive_limit.count() > 0) {
      timeval tv{static_cast<time_t>(receive_limit.count()), 0};
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  // False when the socket could not even be made (the process is out of descriptors).
  bool has_socket() const { return fd_ >= 0; }

  // Waits for the server to close the connection: true once it has, false when data came
  // instead or the receive limit passed first. Without `wait`, only looks.
  bool closed_by_server(bool wait = true) {
    char byte;
    const ssize_t n = ::recv(fd_, &byte, 1, wait ? 0 : MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

  bool send_bytes(const std::vector<char>& bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += static_cast<std::size_t>(n);
    }
    return true;
  }
  bool send_call(const std::vector<char>& record) { return send_bytes(with_mark(record)); }

  // Sends what the connection takes while it keeps taking some within `patience`: a peer that
  // stops reading leaves the rest unsent. The bytes sent.
  std::size_t send_while_taken(const std::vector<char>& bytes, std::chrono::milliseconds patience) {
    std::size_t at = 0;
    while (at < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        at += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno != EAGAIN) break;
      pollfd pfd{fd_, POLLOUT, 0};
      if (::poll(&pfd, 1, static_cast<int>(patience.count())) <= 0) break;
    }
    return at;
  }

  // The next reply record (mark included); nothing once the server has closed the connection.
  std::optional<std::vector<char>> next_reply() {
    std::vector<std::vector<char>> records;
    while (pending_.empty()) {
      char buffer[65536];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return std::nullopt;
      if (!assembler_.feed(std::span<const char>(buffer, static_cast<std::size_t>(n)), records)) return std::nullopt;
      for (auto& r : records) pending_.push_back(std::move(r));
      records.clear();
    }
    std::vector<char> record = start_record(pending_.front().size());
    record.insert(record.end(), pending_.front().begin(), pending_.front().end());
    finish_record(record);
    pending_.erase(pending_.begin());
    return record;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  RecordAssembler assembler_{std::size_t{64} << 20};
  std::vector<std::vector<char>> pending_;
};

}  // namespace vorn::nfs_server::testing
