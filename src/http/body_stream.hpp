// The unread body of a response together with the connection it arrives on. Once the body has
// been read to its end the connection goes back to the pool (when the server keeps it open);
// destroyed earlier, the connection is closed with it. Internal to the client.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "base/expected.hpp"
#include "http/connection.hpp"
#include "http/http_error.hpp"

namespace vorn::http {

class ConnectionPool;

using ResponseParser = boost::beast::http::response_parser<boost::beast::http::buffer_body>;

class BodyStream {
 public:
  // `parser` has read the head of the response from `connection`.
  BodyStream(std::shared_ptr<ConnectionPool> pool, std::string pool_key,
             std::unique_ptr<Connection> connection, std::unique_ptr<ResponseParser> parser);

  bool complete() const { return complete_; }
  std::optional<std::uint64_t> content_length() const;

  // Fills `buffer` unless the body ends first; 0 at the end.
  boost::asio::awaitable<Expected<std::size_t, HttpError>> read_chunk(std::span<char> buffer);

  // Hands the connection back when the body has ended, else closes it. Also called by the
  // client when the head says there is no body at all.
  void finish_if_done();
  // Ends the body here with `error`, as a failed read would, and closes the connection; every
  // later read gives the error.
  void give_up(HttpError error) { fail(std::move(error)); }

 private:
  boost::asio::awaitable<Expected<std::size_t, HttpError>> read_framed(std::span<char> buffer);
  boost::asio::awaitable<Expected<std::size_t, HttpError>> read_unframed(std::span<char> buffer);
  bool body_done() const;
  void fail(HttpError error);

  std::shared_ptr<ConnectionPool> pool_;
  std::string pool_key_;
  std::unique_ptr<Connection> connection_;
  std::unique_ptr<ResponseParser> parser_;
  std::optional<std::uint64_t> content_length_;
  // Bytes of a Content-Length body not yet handed out. Such a body is read straight into the
  // caller's buffer, bypassing the parser: no copy out of the connection's buffer, and reads
  // as large as the caller's buffer rather than Beast's 64 KiB. Absent for bodies the parser
  // must frame (chunked, ended by a close) and for bodies it has finished already.
  std::optional<std::uint64_t> unread_length_;
  bool complete_ = false;
  std::optional<HttpError> failure_;
};

}  // namespace vorn::http
