// Idle keep-alive connections, keyed by scheme, host and port, shared by every request of one
// client on every runtime thread.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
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
  // Idle connections kept per server; more are closed when handed back. Generous, since a
  // download or upload runs several ranges at once against one storage host.
  static constexpr std::size_t kMaxIdlePerKey = 64;

  // The most recently used idle connection for `key` that the server has not closed, or null.
  std::unique_ptr<Connection> take(const std::string& key);
  // Keeps a connection whose last exchange ended cleanly for the next request to `key`.
  void give_back(const std::string& key, std::unique_ptr<Connection> connection);
  // Closes every idle connection and keeps none from now on.
  void close_all();

  // Makes the execution context close this pool's sockets when it shuts down, while the socket
  // services still exist. Call after the context's first socket of this pool was created.
  void attach_to(boost::asio::execution_context& context);

 private:
  std::mutex mutex_;  // held only to move pointers in and out, never across a wait
  std::unordered_map<std::string, std::vector<std::unique_ptr<Connection>>> idle_;
  bool closed_ = false;
  std::once_flag attached_;
};

}  // namespace vorn::http
