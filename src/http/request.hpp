// One HTTP request as the client's callers build it: method, absolute URL, headers in the order
// they were added, and an optional body.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/expected.hpp"

namespace vorn::http {

enum class Method { Get, Head, Post, Put, Patch, Delete, Options };

// "GET", "POST", ...
std::string_view method_name(Method method);

// Methods whose repetition has the same effect as one request, which the client may therefore
// resend when a reused connection turns out to be dead before any answer arrived.
bool is_idempotent(Method method);

// A body too large to hold (an upload part, read from its file): `size` bytes, each piece put
// into `buffer` by `fill` just before it is written, so the request never holds more than the
// buffer. Each sending starts again from byte 0: a request sent again sends what `fill` gives
// again. The Content-Length is `size`; a `fill` that fails ends the request, and its text is
// the failure's detail. `buffer` (not empty unless `size` is 0) and whatever `fill` refers to
// must stay alive until send() returns.
struct StreamedBody {
  std::uint64_t size = 0;
  std::span<char> buffer;
  // Puts the body's bytes [offset, offset + into.size()) into `into`.
  std::function<Expected<void, std::string>(std::uint64_t offset, std::span<char> into)> fill;
};

struct Request;
// Whether sending `request` twice has the effect of sending it once: by its method, or because
// its caller says so.
bool may_resend(const Request& request);

struct Request {
  Method method = Method::Get;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  // A body fetched piece by piece as it goes out. Used only when `body` is empty.
  std::optional<StreamedBody> streamed_body;
  // Set by a caller whose request may reach the server twice without harm although its method
  // says otherwise (a read carried by POST, or a call whose repetition makes nothing new):
  // the client may then send it again, as it does a GET, when a reused connection turns
  // out to be closed before any byte of the answer arrived.
  bool repeatable = false;

  Request() = default;
  Request(Method m, std::string u) : method(m), url(std::move(u)) {}

  // Appends a header; earlier headers of the same name stay.
  Request& add_header(std::string name, std::string value);
  // Replaces every header of that name (compared without case) by one with this value.
  Request& set_header(std::string_view name, std::string value);
  // Sets the body to JSON text and Content-Type to "application/json".
  Request& set_json_body(std::string json);
};

}  // namespace vorn::http
