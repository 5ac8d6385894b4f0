#include "http/test_server.hpp"

#include <openssl/ssl.h>

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "http/status.hpp"

namespace vorn::http::testing {

namespace asio = boost::asio;
namespace beast_http = boost::beast::http;
using asio::ip::tcp;

namespace {

constexpr std::size_t kPiece = 64 * 1024;
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

std::string status_line(int status) { return "HTTP/1.1 " + format_status(status) + "\r\n"; }

char hex_digit(unsigned v) { return "0123456789abcdef"[v & 15]; }

std::string hex(std::uint64_t v) {
  std::string s;
  do {
    s.insert(s.begin(), hex_digit(static_cast<unsigned>(v)));
    v >>= 4;
  } while (v != 0);
  return s;
}

}  // namespace

char pattern_byte(std::uint64_t offset) {
  return static_cast<char>('a' + (offset * 7 + offset / 4099) % 26);
}

struct TestServer::Impl {
  Handler handler;
  asio::io_context context;
  tcp::acceptor acceptor{context};
  std::unique_ptr<asio::ssl::context> tls;
  std::thread thread;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  int accepted = 0;
  int closed = 0;
  std::vector<ReceivedRequest> requests;

  void note_closed() {
    std::lock_guard lock(mutex);
    ++closed;
    changed.notify_all();
  }

  template <class Stream>
  asio::awaitable<bool> write_body(Stream& stream, const ServerReply& reply, std::uint64_t length) {
    std::string piece;
    for (std::uint64_t offset = 0; offset < length;) {
      const std::uint64_t n = std::min<std::uint64_t>(kPiece, length - offset);
      piece.clear();
      if (reply.framing == Framing::Chunked) piece += hex(n) + "\r\n";
      if (reply.generated_length) {
        for (std::uint64_t i = 0; i < n; ++i) piece += pattern_byte(offset + i);
      } else {
        piece.append(reply.body, offset, n);
      }
      if (reply.framing == Framing::Chunked) piece += "\r\n";
      auto [ec, written] = co_await asio::async_write(stream, asio::buffer(piece), kUse);
      if (ec) co_return false;
      offset += n;
    }
    if (reply.framing == Framing::Chunked) {
      auto [ec, written] = co_await asio::async_write(stream, asio::buffer("0\r\n\r\n", 5), kUse);
      if (ec) co_return false;
    }
    co_return true;
  }

  // Answers one request; false when the connection should end.
  template <class Stream>
  asio::awaitable<bool> answer(Stream& stream, const ServerReply& reply, bool head_request) {
    std::string head;
    if (reply.interim_status) head += status_line(*reply.interim_status) + "\r\n";
    head += status_line(reply.status);
    for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
    const std::uint64_t length = reply.generated_length.value_or(reply.body.size());
    const bool has_body = reply.status != 204 && reply.status != 304;
    if (has_body) {
      switch (reply.framing) {
        case Framing::ContentLength:
          head += "Content-Length: " + std::to_string(reply.announced_length.value_or(length)) +
                  "\r\n";
          break;
        case Framing::Chunked: head += "Transfer-Encoding: chunked\r\n"; break;
        case Framing::UntilClose: break;
      }
    }
    head += "\r\n";
    auto [ec, written] = co_await asio::async_write(stream, asio::buffer(head), kUse);
    if (ec) co_return false;
    if (has_body && !head_request && !co_await write_body(stream, reply, length)) co_return false;
    co_return !reply.close_after && !reply.announced_length &&
        reply.framing != Framing::UntilClose;
  }

  template <class Stream>
  asio::awaitable<void> serve(Stream& stream, int connection, std::string server_name) {
    boost::beast::flat_buffer buffer;
    for (;;) {
      beast_http::request<beast_http::string_body> request;
      auto [ec, n] = co_await beast_http::async_read(stream, buffer, request, kUse);
      if (ec) break;
      ReceivedRequest received;
      received.method = std::string(request.method_string());
      received.target = std::string(request.target());
      for (const auto& field : request)
        received.headers.emplace_back(std::string(field.name_string()),
                                      std::string(field.value()));
      received.body = request.body();
      received.connection = connection;
      received.server_name = server_name;
      int index = 0;
      {
        std::lock_guard lock(mutex);
        index = static_cast<int>(requests.size());
        requests.push_back(received);
      }
      const ServerReply reply = handler(received, index);
      if (reply.close_without_reply) break;
      if (!co_await answer(stream, reply, request.method() == beast_http::verb::head)) break;
      if (!request.keep_alive()) break;
    }
  }

  asio::awaitable<void> session(tcp::socket socket, int connection) {
    if (!tls) {
      co_await serve(socket, connection, {});
      boost::system::error_code ignored;
      socket.shutdown(tcp::socket::shutdown_both, ignored);
      socket.close(ignored);
    } else {
      asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls);
      auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kUse);
      if (!ec) {
        const char* sni = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
        co_await serve(stream, connection, sni ? sni : "");
      }
      boost::system::error_code ignored;
      stream.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
      stream.next_layer().close(ignored);
    }
    note_closed();
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kUse);
      if (ec) co_return;
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      int connection = 0;
      {
        std::lock_guard lock(mutex);
        connection = ++accepted;
      }
      asio::co_spawn(context, session(std::move(socket), connection), asio::detached);
    }
  }
};

TestServer::TestServer(Handler handler, std::optional<ServerTls> tls)
    : impl_(std::make_unique<Impl>()), tls_(tls.has_value()) {
  impl_->handler = std::move(handler);
  if (tls) {
    impl_->tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    impl_->tls->use_certificate_chain(asio::buffer(tls->certificate_pem));
    impl_->tls->use_private_key(asio::buffer(tls->private_key_pem), asio::ssl::context::pem);
  }
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->context, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->context.run(); });
}

TestServer::~TestServer() {
  impl_->context.stop();
  impl_->thread.join();
}

std::string TestServer::base_url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

int TestServer::accepted_connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->accepted;
}

std::vector<ReceivedRequest> TestServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

void TestServer::wait_until_closed(int count) const {
  std::unique_lock lock(impl_->mutex);
  impl_->changed.wait(lock, [&] { return impl_->closed >= count; });
}

}  // namespace vorn::http::testing
