// Test helper: one whole exchange, head and body.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/expected.hpp"
#include "http/client.hpp"

namespace vorn::http::testing {

struct Fetched {
  int status = 0;
  std::string body;
};

// Sends the request and then reads the whole body. A failure from either step is passed back
// unchanged as the HttpError, so the caller awaits once and checks one Expected.
inline boost::asio::awaitable<Expected<Fetched, HttpError>> fetch(HttpClient client,
                                                                  Request request) {
  auto response = co_await client.send(std::move(request));
  if (!response) co_return unexpected(std::move(response).error());
  // The status is read after the body, from the same response object.
  auto body = co_await response->read_all();
  if (!body) co_return unexpected(std::move(body).error());
  co_return Fetched{response->status(), std::move(*body)};
}

}  // namespace vorn::http::testing
