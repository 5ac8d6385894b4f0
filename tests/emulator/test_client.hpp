// A plain synchronous HTTP/1.1 client for the emulator's own tests: one keep-alive connection,
// reopened when the server has closed it.
#pragma once

#include <string>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "emulator/route.hpp"

namespace vorn::emulator::testing {

struct Response {
  unsigned status = 0;  // 0: no complete response
  std::string error;    // why, when status is 0
  std::vector<Header> headers;
  std::string body;  // what arrived, also of an incomplete response
  std::string_view header(std::string_view name) const { return find_header(headers, name); }
};

class TestClient {
 public:
  // No connection is made until the first send.
  explicit TestClient(std::uint16_t port) : port_(port), socket_(io_) {}

  Response send(std::string_view method, std::string_view target, std::string body = {},
                const std::vector<Header>& headers = {}) {
    namespace http = boost::beast::http;
    boost::system::error_code ec;
    // Reconnects lazily after this client or the server closed the connection.
    if (!socket_.is_open()) {
      socket_.connect({boost::asio::ip::address_v4::loopback(), port_}, ec);
      if (ec) return failed("connect: " + ec.message());
    }
    http::request<http::string_body> req{http::string_to_verb(method), target, 11};
    req.set(http::field::host, "127.0.0.1");
    // insert keeps duplicate header names; prepare_payload then sets Content-Length from the body.
    for (const auto& h : headers) req.insert(h.name, h.value);
    req.body() = std::move(body);
    req.prepare_payload();
    http::write(socket_, req, ec);
    if (ec) return failed("write: " + ec.message());

    http::response_parser<http::string_body> parser;
    // Removes the parser's default body limit, so large downloads are read whole.
    parser.body_limit(boost::none);
    // buffer_ outlives this call because a read may take in bytes beyond this response.
    http::read(socket_, buffer_, parser, ec);
    Response r;
    // Headers and body are copied even on error, so an incomplete response can be inspected.
    for (const auto& f : parser.get()) {
      r.headers.push_back({std::string(f.name_string()), std::string(f.value())});
    }
    r.body = parser.get().body();
    if (ec) {
      r.error = "read: " + ec.message();
      // On a read error the connection is closed and status stays 0.
      close();
      return r;
    }
    r.status = parser.get().result_int();
    // When the server asked to close, the next send reconnects.
    if (!parser.get().keep_alive()) close();
    return r;
  }

  Response post_json(std::string_view target, std::string body,
                     std::vector<Header> headers = {{"Authorization", "Zarnik-SDK-Token t0k"},
                                                    {"Content-Type", "application/json"}}) {
    return send("POST", target, std::move(body), headers);
  }

  void close() {
    boost::system::error_code ec;
    socket_.close(ec);
    // Clearing the buffer keeps leftover bytes of the old connection from being parsed as the next
    // response.
    buffer_.clear();
  }

 private:
  Response failed(std::string why) {
    close();
    Response r;
    r.error = std::move(why);
    return r;
  }

  std::uint16_t port_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

}  // namespace vorn::emulator::testing
