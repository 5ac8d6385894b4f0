// The answer to one request: the head as values, and the body as a stream that is read on
// demand, so a body of any size passes through a small buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/expected.hpp"
#include "http/body_buffer.hpp"
#include "http/http_error.hpp"

namespace vorn::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

class BodyStream;  // the connection the body is still to be read from

class Response {
 public:
  // A response whose body is `body` (null for an empty body).
  Response(int status, std::string reason, Headers headers, std::unique_ptr<BodyStream> body);
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  // Dropping a response before its body was read to the end closes its connection: it is
  // never handed to another request in the middle of a body.
  ~Response();

  int status() const { return status_; }
  // The reason phrase the server sent (may be empty).
  const std::string& reason() const { return reason_; }
  // Every header in the order received.
  const Headers& headers() const { return headers_; }
  // The first header of that name, compared without regard to case.
  std::optional<std::string_view> header(std::string_view name) const;
  // The announced body length, when the server gave one.
  std::optional<std::uint64_t> content_length() const;

  // True once the whole body has been read (or there was none).
  bool body_complete() const;

  // Reads the next bytes of the body into `buffer` (which must not be empty) and gives their
  // number: 0 means the body has ended. The buffer is filled unless the body ends first, so a
  // caller's per-chunk work is paid once per buffer. After a failure every later call fails the
  // same way.
  boost::asio::awaitable<Expected<std::size_t, HttpError>> read_chunk(std::span<char> buffer);
  // The same, into a new string of at most `max_bytes` bytes (empty at the end).
  boost::asio::awaitable<Expected<std::string, HttpError>> read_chunk(std::size_t max_bytes);
  // Reads the rest of the body into one string. A body longer than `max_bytes` fails once that
  // many bytes have come (at once, when its announced length says so) and closes the
  // connection: the server, not the caller, would otherwise decide how much memory it takes.
  boost::asio::awaitable<Expected<std::string, HttpError>> read_all(std::uint64_t max_bytes = kNoBodyLimit);
  // The same into a buffer made for large bodies: an announced length is read in one piece.
  boost::asio::awaitable<Expected<BodyBuffer, HttpError>> read_body(std::uint64_t max_bytes = kNoBodyLimit);

  static constexpr std::uint64_t kNoBodyLimit = std::numeric_limits<std::uint64_t>::max();

 private:
  int status_ = 0;
  std::string reason_;
  Headers headers_;
  // Fails the body for good when it has grown past `max_bytes`.
  Expected<void, HttpError> within(std::uint64_t size, std::uint64_t max_bytes);

  std::unique_ptr<BodyStream> body_;
};

}  // namespace vorn::http
