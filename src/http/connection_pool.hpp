// Idle keep-alive connections, keyed by scheme, host and port, shared by every request of one
// client on every runtime thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/execution_context.hpp>

#include "http/connection.hpp"
#include "http/url.hpp"

namespace vorn::http {

std::string pool_key(const Url& url);

class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Idle times are measured by `clock` (steady_clock::now when empty).
  explicit ConnectionPool(Clock clock = {});

  // Idle connections kept per server; beyond that, handing one back closes the oldest. Generous,
  // since a download or upload runs several ranges at once against one storage host.
  static constexpr std::size_t kMaxIdlePerKey = 64;

  // The most recently used idle connection for `key` that the server has not closed, or null.
  // With `max_idle`, only one handed back at most that long ago; older ones stay for others.
  std::unique_ptr<Connection> take(const std::string& key,
                                   std::optional<std::chrono::steady_clock::duration> max_idle = std::nullopt);
  // Keeps a connection whose last exchange ended cleanly for the next request to `key`.
  void give_back(const std::string& key, std::unique_ptr<Connection> connection);
  // Closes every idle connection and keeps none from now on.
  void close_all();

  // Makes the execution context close this pool's sockets when it shuts down, while the socket
  // services still exist. Call after the context's first socket of this pool was created.
  void attach_to(boost::asio::execution_context& context);

 private:
  std::chrono::steady_clock::time_point now() const;

  Clock clock_;
  std::mutex mutex_;  // held only to move pointers in and out, never across a wait
  // Per key, in the order they were handed back: the last is the most recently used.
  std::unordered_map<std::string, std::vector<std::unique_ptr<Connection>>> idle_;
  bool closed_ = false;
  std::once_flag attached_;
};

}  // namespace vorn::http
