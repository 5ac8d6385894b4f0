/*
 * Builds requests to the metadata service, turns an unsuccessful answer's body into text, and
 * carries the same positional write and read loops as file_io in the detail namespace;
 * metadata_post sends to the URL service_url joins, with the Authorization header and a JSON body.
 */
#include "transfer/service_call.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "async/to_errno.hpp"
#include "rest/utf8_lossy.hpp"

namespace vorn::transfer::detail {

std::string service_url(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string url(base);
  url.append(path);
  return url;
}

http::Request metadata_post(const rest::RemoteServices& services, std::string_view path, std::string json) {
  http::Request request(http::Method::Post, service_url(services.vorn_url, path));
  request.add_header("Authorization", services.auth_value);
  request.set_json_body(std::move(json));
  return request;
}

boost::asio::awaitable<std::string> error_body_text(http::Response& response) {
  auto body = co_await response.read_all();
  // A failed read still yields text, so the caller can report the answer either way.
  if (!body) co_return "<failed to read response body: " + body.error().to_string() + ">";
  co_return rest::utf8_lossy(*body);
}

std::string os_error_text(int os_error) { return std::system_category().message(os_error); }

bool write_all_at(int fd, const char* data, std::size_t size, std::uint64_t offset, WriteFailure& failure) {
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = {errno, os_error_text(errno)};
      return false;
    }
    // A zero-byte write with data left fails instead of looping; os_error 0 marks that no errno
    // applies.
    if (n == 0) {
      failure = {0, "failed to write whole buffer"};
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

int read_exact_at(int fd, char* data, std::size_t size, std::uint64_t offset) {
  while (size > 0) {
    const ssize_t n = ::pread(fd, data, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return to_errno(errno);
    }
    if (n == 0) return EIO;  // the file ends before the part does
    data += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return 0;
}

}  // namespace vorn::transfer::detail
