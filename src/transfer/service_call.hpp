// Helpers shared by the transfer calls to the metadata service. Internal to the layer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http/request.hpp"
#include "http/response.hpp"
#include "rest/remote_services.hpp"

namespace vorn::transfer::detail {

// What the callers report for an answer that is not the record they expect; the reader's own
// detail stays out of operator messages.
inline constexpr std::string_view kDecodeFailure = "error decoding response body";

// `base` without its trailing "/"s, followed by `path`.
std::string service_url(std::string_view base, std::string_view path);

// A POST of `json` to the metadata service with the Authorization value. The Datadog headers
// are added by the caller just before sending, so they name the span current then.
http::Request metadata_post(const rest::RemoteServices& services, std::string_view path, std::string json);

// The body of an unsuccessful answer as text, or "<failed to read response body: {}>".
boost::asio::awaitable<std::string> error_body_text(http::Response& response);

inline bool is_success(int status) { return status >= 200 && status <= 299; }

// The system's text for an OS error number.
std::string os_error_text(int os_error);

// Writes all of `size` bytes at `offset`, repeating short and interrupted writes. On failure
// gives the OS error number (0 when nothing at all was written, which has none) and its text.
struct WriteFailure {
  int os_error = 0;
  std::string text;
};
bool write_all_at(int fd, const char* data, std::size_t size, std::uint64_t offset, WriteFailure& failure);

// Reads exactly `size` bytes at `offset`; the end of the file first is a failure (EIO).
// Gives 0 or the errno.
int read_exact_at(int fd, char* data, std::size_t size, std::uint64_t offset);

}  // namespace vorn::transfer::detail
