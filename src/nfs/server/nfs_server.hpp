// The NFS server: one TCP listener that serves the MOUNT and NFS programs (version 3 each) for
// one filesystem. Each connection reads records as they come and answers every call as its
// own task, so several calls of one connection are in flight at once and their replies go out
// whole, in the order they finish. A READ that the filesystem answers without waiting (its
// bytes are local) is answered and written by the connection's reader itself, with no task.
//
// Any local user can reach the port, so what one client can make the server hold is bounded:
// the connections open at once, the replies one connection has waiting (reading its further
// calls waits while they exceed the bound), the size of a record and the time it may take to
// arrive whole. An idle connection holds no read buffer.
//
//   auto listener = nfs_server::NfsListener::bind(executor, filesystem, "127.0.0.1:11111");
//   std::error_code ended = co_await nfs_server::serve(std::move(*listener));
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/expected.hpp"
#include "nfs/server/filesystem.hpp"
#include "nfs/server/record_marking.hpp"

namespace vorn::nfs_server {

struct ServerOptions {
  std::size_t max_record_bytes = kDefaultMaxRecordBytes;
  // Calls of one connection answered at once; reading from it waits while this many run.
  std::size_t max_calls_per_connection = 64;
  // What one connection's calls hold: replies not yet written, and for each call still running
  // its record and its reply at the size its arguments allow (a READ's count, say). Reading
  // further calls from it waits while a next call would pass this. A client that does not read
  // its replies holds about this much. Seven READs or WRITEs of 128 KiB fit, enough to keep a
  // client's pipeline full; a READ of the largest size, 1 MiB, runs alone.
  std::size_t max_reply_bytes_per_connection = std::size_t{1} << 20;
  // Connections open at once; past it a new connection is closed as soon as it is accepted.
  std::size_t max_connections = 256;
  // How long a record may take from its first byte to its last; then its connection is closed.
  std::chrono::milliseconds record_timeout = std::chrono::seconds(30);
  // The pause after accepting failed for want of descriptors or memory, before trying again.
  std::chrono::milliseconds accept_pause = std::chrono::milliseconds(100);
  // Stamped into every file handle; 0 picks a fresh random one.
  std::uint64_t instance_id = 0;
};

class NfsListener {
 public:
  // Binds `address` ("IP:PORT", "[IPv6]:PORT"; port 0 picks a free one). Only loopback
  // addresses are accepted: the server has no access control of its own. Serving tasks run on
  // `executor`. The failure's text on error.
  static Expected<NfsListener, std::string> bind(boost::asio::any_io_executor executor,
                                                 std::shared_ptr<NfsFilesystem> filesystem, std::string_view address,
                                                 ServerOptions options = {});

  NfsListener(NfsListener&&) noexcept;
  NfsListener& operator=(NfsListener&&) noexcept;
  ~NfsListener();

  // The address bound, as "IP:PORT".
  std::string local_address() const;
  std::uint16_t port() const;

 private:
  struct Impl;
  explicit NfsListener(std::unique_ptr<Impl> impl);
  friend boost::asio::awaitable<std::error_code> serve(NfsListener listener);
  std::unique_ptr<Impl> impl_;
};

// Accepts and serves connections until the listener itself fails, and gives that failure. A
// failure of the connection being accepted is passed over, and one for want of descriptors or
// memory (EMFILE, ENFILE, ENOBUFS, ENOMEM) pauses accepting for a moment (see
// `classify_accept_failure`). Connections already accepted are served until they end.
boost::asio::awaitable<std::error_code> serve(NfsListener listener);

}  // namespace vorn::nfs_server
