/*
 * Hands out the body of a response in caller-sized pieces and settles its connection afterwards.
 * read_chunk first gives back any stored failure, then takes one of two paths. A Content-Length
 * body still unread is copied from the connection's buffer and then read straight from the stream.
 * Any other body goes through Beast's parser, with the caller's buffer as its body target. Both
 * paths end in finish_if_done, which gives the connection back to the pool on keep-alive once the
 * body is done; fail stores the error and drops the connection, so later reads give the same
 * error.
 */
#include "http/body_stream.hpp"

#include <algorithm>
#include <limits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "http/connection_pool.hpp"

namespace vorn::http {

namespace asio = boost::asio;
namespace beast_http = boost::beast::http;

namespace {

constexpr const char* kClosedEarly = "connection closed before the end of the body";

// Reads until the buffer is full, each system call taking all the buffer still has room for
// (Asio's own "all" condition caps every read at 64 KiB).
std::size_t fill_completely(const boost::system::error_code& ec, std::size_t) {
  // Returning the maximum lets async_read take as much as the buffer still has room for; any error
  // stops the read at once.
  return ec ? 0 : std::numeric_limits<std::size_t>::max();
}

}  // namespace

BodyStream::BodyStream(std::shared_ptr<ConnectionPool> pool, std::string pool_key,
                       std::unique_ptr<Connection> connection,
                       std::unique_ptr<ResponseParser> parser)
    : pool_(std::move(pool)),
      pool_key_(std::move(pool_key)),
      connection_(std::move(connection)),
      parser_(std::move(parser)) {
  if (auto length = parser_->content_length()) content_length_ = *length;
  // Only a body the parser has not finished and does not frame as chunks can get unread_length_;
  // without a Content-Length, content_length_remaining gives nothing and the parser keeps framing
  // the body.
  if (parser_->is_header_done() && !parser_->is_done() && !parser_->chunked()) {
    if (auto remaining = parser_->content_length_remaining()) unread_length_ = *remaining;
  }
}

std::optional<std::uint64_t> BodyStream::content_length() const { return content_length_; }

bool BodyStream::body_done() const {
  // On the unframed path the parser never sees the body bytes, so its is_done cannot tell the end;
  // the count of unread bytes decides instead.
  return unread_length_ ? *unread_length_ == 0 : parser_->is_done();
}

void BodyStream::finish_if_done() {
  if (complete_ || !body_done()) return;
  complete_ = true;
  // Without keep-alive the reset closes the connection; after give_back the pointer is already
  // empty.
  if (parser_->keep_alive() && connection_) pool_->give_back(pool_key_, std::move(connection_));
  connection_.reset();
}

void BodyStream::fail(HttpError error) {
  failure_ = std::move(error);
  connection_.reset();
}

asio::awaitable<Expected<std::size_t, HttpError>> BodyStream::read_chunk(std::span<char> buffer) {
  if (failure_) co_return unexpected(*failure_);
  if (complete_ || buffer.empty()) co_return std::size_t{0};
  if (unread_length_) co_return co_await read_unframed(buffer);
  co_return co_await read_framed(buffer);
}

asio::awaitable<Expected<std::size_t, HttpError>> BodyStream::read_unframed(std::span<char> buffer) {
  // With a 64 KiB buffer and 10,000 bytes left, only 10,000 are read, so bytes past this body on
  // the connection are never taken.
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), *unread_length_));
  // Bytes that came in with the head (or after an earlier read) are handed out first.
  auto& pending = connection_->buffer();
  std::size_t got = asio::buffer_copy(asio::buffer(buffer.data(), want), pending.data());
  pending.consume(got);
  if (got < want) {
    auto [ec, n] = co_await connection_->with_stream([&](auto& stream) {
      return asio::async_read(stream, asio::buffer(buffer.data() + got, want - got), fill_completely,
                              asio::as_tuple(asio::use_awaitable));
    });
    if (ec) {
      // An end of stream or truncated TLS close before the count reaches 0 is reported as an early
      // close rather than with the library's message.
      const bool closed = ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
      fail(HttpError{HttpStep::ReadBody, closed ? std::string(kClosedEarly) : ec.message()});
      co_return unexpected(*failure_);
    }
    got += n;
  }
  *unread_length_ -= got;
  finish_if_done();
  co_return got;
}

asio::awaitable<Expected<std::size_t, HttpError>> BodyStream::read_framed(std::span<char> buffer) {
  for (;;) {
    auto& body = parser_->get().body();
    body.data = buffer.data();
    body.size = buffer.size();
    body.more = true;
    auto [ec, n] = co_await connection_->with_stream([&](auto& stream) {
      return beast_http::async_read(stream, connection_->buffer(), *parser_,
                                    asio::as_tuple(asio::use_awaitable));
    });
    (void)n;
    // need_buffer means the parser has filled the caller's buffer, so the read counts as a
    // success.
    if (ec == beast_http::error::need_buffer) ec = {};
    // The parser lowers body.size by what it wrote: a 4096-byte buffer left at 1000 means 3096
    // bytes were delivered.
    const std::size_t got = buffer.size() - parser_->get().body().size;
    // The parser keeps no pointer into the caller's buffer after this call returns.
    parser_->get().body().data = nullptr;
    if (ec) {
      fail(HttpError{HttpStep::ReadBody, ec == beast_http::error::partial_message ? std::string(kClosedEarly)
                                                                                   : ec.message()});
      co_return unexpected(*failure_);
    }
    finish_if_done();
    // A read may consume only framing (a chunk header); 0 is reserved for the end.
    if (got > 0 || complete_) co_return got;
  }
}

}  // namespace vorn::http
