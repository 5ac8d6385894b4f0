#include "http/body_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "http/connection_pool.hpp"

namespace vorn::http {

namespace asio = boost::asio;
namespace beast_http = boost::beast::http;

BodyStream::BodyStream(std::shared_ptr<ConnectionPool> pool, std::string pool_key,
                       std::unique_ptr<Connection> connection,
                       std::unique_ptr<ResponseParser> parser)
    : pool_(std::move(pool)),
      pool_key_(std::move(pool_key)),
      connection_(std::move(connection)),
      parser_(std::move(parser)) {
  if (auto length = parser_->content_length()) content_length_ = *length;
}

std::optional<std::uint64_t> BodyStream::content_length() const { return content_length_; }

void BodyStream::finish_if_done() {
  if (complete_ || !parser_->is_done()) return;
  complete_ = true;
  if (parser_->keep_alive() && connection_) pool_->give_back(pool_key_, std::move(connection_));
  connection_.reset();
}

asio::awaitable<Expected<std::size_t, HttpError>> BodyStream::read_chunk(std::span<char> buffer) {
  if (failure_) co_return unexpected(*failure_);
  if (complete_ || buffer.empty()) co_return std::size_t{0};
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
    if (ec == beast_http::error::need_buffer) ec = {};
    const std::size_t got = buffer.size() - parser_->get().body().size;
    parser_->get().body().data = nullptr;
    if (ec) {
      failure_ = HttpError{HttpStep::ReadBody,
                           ec == beast_http::error::partial_message
                               ? std::string("connection closed before the end of the body")
                               : ec.message()};
      connection_.reset();
      co_return unexpected(*failure_);
    }
    finish_if_done();
    // A read may consume only framing (a chunk header); 0 is reserved for the end.
    if (got > 0 || complete_) co_return got;
  }
}

}  // namespace vorn::http
