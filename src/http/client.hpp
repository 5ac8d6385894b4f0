// The process's HTTP/1.1 client over plain TCP or verified TLS. One client serves every request
// of the run from every runtime thread; copies are cheap handles to the same connection pool.
// No time-outs of any kind are set: a server that never answers keeps its caller waiting.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/expected.hpp"
#include "http/http_error.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace vorn::http {

struct ClientOptions {
  // Test seam: PEM certificates trusted in addition to the compiled-in roots.
  std::string extra_root_ca_pem;
  // A request that may not be sent twice (a change) goes out only on a connection idle at most
  // this long, else on a new one. Servers close idle connections after a time of their own
  // (commonly 2 s and up); a close that crosses such a request on the wire leaves no way to
  // tell whether the change was made, and a connection used this recently is not near that
  // time. Reads and repeatable calls take any pooled connection: they are sent again instead.
  std::chrono::steady_clock::duration unrepeatable_idle_limit = std::chrono::seconds(1);
  // Test seam: the clock idle times are measured by (steady_clock::now when empty).
  std::function<std::chrono::steady_clock::time_point()> clock;
};

class HttpClient {
 public:
  // Sockets are created on `executor` (the runtime's io_context executor).
  explicit HttpClient(boost::asio::any_io_executor executor, ClientOptions options = {});

  // Sends `request` over a pooled connection to its server (or a new one) and reads the response
  // head; the body is left to the Response. A pooled connection that turns out to be closed is
  // replaced transparently when the request cannot have reached the server, or when no byte of
  // an answer came back and the request may be sent twice (may_resend).
  boost::asio::awaitable<Expected<Response, HttpError>> send(Request request) const;

 private:
  struct State;
  // One exchange; `step` follows it, so that a failure thrown from inside names where it
  // happened.
  static boost::asio::awaitable<Expected<Response, HttpError>> exchange(std::shared_ptr<State> state, Request request,
                                                                        HttpStep& step);
  std::shared_ptr<State> state_;
};

}  // namespace vorn::http
