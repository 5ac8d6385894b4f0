#include "http/response.hpp"

#include <strings.h>

#include <boost/asio/use_awaitable.hpp>

#include "http/body_stream.hpp"

namespace vorn::http {

namespace asio = boost::asio;

namespace {
// Read size of read_all: large enough to keep system calls few, small enough to stay flat.
constexpr std::size_t kReadAllStep = 64 * 1024;
// An announced length is taken at its word up to this much room; past it the buffer grows as
// the bytes actually arrive.
constexpr std::uint64_t kTrustedLength = 64 * 1024 * 1024;
}  // namespace

Response::Response(int status, std::string reason, Headers headers,
                   std::unique_ptr<BodyStream> body)
    : status_(status), reason_(std::move(reason)), headers_(std::move(headers)),
      body_(std::move(body)) {}

Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& [key, value] : headers_) {
    if (key.size() == name.size() && ::strncasecmp(key.data(), name.data(), name.size()) == 0)
      return std::string_view(value);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> Response::content_length() const {
  if (!body_) return std::uint64_t{0};
  return body_->content_length();
}

bool Response::body_complete() const { return !body_ || body_->complete(); }

asio::awaitable<Expected<std::size_t, HttpError>> Response::read_chunk(std::span<char> buffer) {
  if (!body_) co_return std::size_t{0};
  co_return co_await body_->read_chunk(buffer);
}

asio::awaitable<Expected<std::string, HttpError>> Response::read_chunk(std::size_t max_bytes) {
  std::string chunk(max_bytes, '\0');
  auto got = co_await read_chunk(std::span<char>(chunk));
  if (!got) co_return unexpected(std::move(got).error());
  chunk.resize(*got);
  co_return chunk;
}

Expected<void, HttpError> Response::within(std::uint64_t size, std::uint64_t max_bytes) {
  if (size <= max_bytes) return {};
  HttpError error{HttpStep::ReadBody, "response body longer than " + std::to_string(max_bytes) + " bytes"};
  if (body_) body_->give_up(error);
  return unexpected(std::move(error));
}

asio::awaitable<Expected<std::string, HttpError>> Response::read_all(std::uint64_t max_bytes) {
  std::string all;
  const auto length = content_length();
  if (auto fits = within(body_complete() ? 0 : length.value_or(0), max_bytes); !fits) {
    co_return unexpected(std::move(fits).error());
  }
  // Reserve for the announced length, but never trust it for more than one step ahead.
  if (length) all.reserve(std::min<std::uint64_t>(*length, 1 << 24));
  for (;;) {
    const std::size_t old_size = all.size();
    // One byte past the limit is enough to tell a body that goes beyond it.
    const std::uint64_t left = max_bytes - old_size;
    const std::size_t step = left >= kReadAllStep ? kReadAllStep : static_cast<std::size_t>(left + 1);
    all.resize(old_size + step);
    auto got = co_await read_chunk(std::span<char>(all.data() + old_size, step));
    if (!got) co_return unexpected(std::move(got).error());
    all.resize(old_size + *got);
    if (auto fits = within(all.size(), max_bytes); !fits) co_return unexpected(std::move(fits).error());
    if (*got == 0) co_return all;
  }
}

asio::awaitable<Expected<BodyBuffer, HttpError>> Response::read_body(std::uint64_t max_bytes) {
  BodyBuffer all;
  const auto length = content_length();
  if (auto fits = within(body_complete() ? 0 : length.value_or(0), max_bytes); !fits) {
    co_return unexpected(std::move(fits).error());
  }
  // One byte past the announced length: the read that finds the end needs room too.
  std::uint64_t want = kReadAllStep;
  if (length) want = std::min(*length, kTrustedLength) + 1;
  while (!body_complete()) {
    const std::uint64_t left = max_bytes - all.size();
    std::span<char> room = all.spare(static_cast<std::size_t>(want <= left ? want : left + 1));
    if (room.size() > left) room = room.first(static_cast<std::size_t>(left + 1));
    auto got = co_await read_chunk(room);
    if (!got) co_return unexpected(std::move(got).error());
    if (*got == 0) break;
    all.commit(*got);
    if (auto fits = within(all.size(), max_bytes); !fits) co_return unexpected(std::move(fits).error());
    want = kReadAllStep;
  }
  co_return all;
}

}  // namespace vorn::http
