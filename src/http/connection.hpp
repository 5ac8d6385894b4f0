// One open transport to a server (plain TCP or TLS over TCP) with the read buffer that must
// travel with it between exchanges. Internal to the client: Beast-heavy, not for other layers.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "base/expected.hpp"
#include "http/http_error.hpp"
#include "http/url.hpp"

namespace vorn::http {

// Beast sizes each socket read by the read buffer's free capacity (at least 512 bytes, at most
// 64 KiB). A buffer left to grow by itself stays at a head's size, and a large body would then
// arrive 512 bytes per system call; reserved at the cap, every read can take 64 KiB.
inline constexpr std::size_t kReadBufferCapacity = 64 * 1024;

class Connection {
 public:
  using PlainStream = boost::asio::ip::tcp::socket;
  using TlsStream = boost::beast::ssl_stream<boost::asio::ip::tcp::socket>;

  explicit Connection(PlainStream socket) : stream_(std::move(socket)) { buffer_.reserve(kReadBufferCapacity); }
  explicit Connection(std::unique_ptr<TlsStream> tls) : stream_(std::move(tls)) {
    buffer_.reserve(kReadBufferCapacity);
  }

  // Runs `fn(stream)` on whichever stream this connection carries; `fn` must return the same
  // type for both (an awaitable of one Beast operation, typically).
  template <class Fn>
  decltype(auto) with_stream(Fn&& fn) {
    return std::visit(
        [&](auto& s) -> decltype(auto) {
          if constexpr (std::is_same_v<std::decay_t<decltype(s)>, PlainStream>)
            return fn(s);
          else
            return fn(*s);
        },
        stream_);
  }

  boost::beast::flat_buffer& buffer() { return buffer_; }

  // True when an idle connection can no longer carry a request: the server closed it (or sent
  // something unasked, which leaves the stream out of step). Never blocks.
  bool unusable_while_idle();

  // When the connection last became idle (handed back to the pool after an exchange).
  std::chrono::steady_clock::time_point idle_since() const { return idle_since_; }
  void set_idle_since(std::chrono::steady_clock::time_point at) { idle_since_ = at; }

 private:
  boost::asio::ip::tcp::socket& socket();

  std::variant<PlainStream, std::unique_ptr<TlsStream>> stream_;
  boost::beast::flat_buffer buffer_;
  std::chrono::steady_clock::time_point idle_since_{};
};

// Resolves, connects and (for https) performs the verified TLS handshake.
boost::asio::awaitable<Expected<std::unique_ptr<Connection>, HttpError>> open_connection(
    boost::asio::any_io_executor executor, boost::asio::ssl::context* tls, const Url& url);

}  // namespace vorn::http
