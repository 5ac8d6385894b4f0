#include "http/connection_pool.hpp"

#include <utility>

namespace vorn::http {

namespace {

// Closes the idle sockets of every pool on a context before the context's socket services go
// away: a pool may outlive the runtime it was filled on, and destroying a socket after its
// service is gone would touch freed memory.
class PoolCloser : public boost::asio::execution_context::service {
 public:
  using key_type = PoolCloser;
  static inline boost::asio::execution_context::id id;

  explicit PoolCloser(boost::asio::execution_context& context) : service(context) {}

  void track(std::weak_ptr<ConnectionPool> pool) {
    std::lock_guard lock(mutex_);
    pools_.push_back(std::move(pool));
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<ConnectionPool>> pools;
    {
      std::lock_guard lock(mutex_);
      pools.swap(pools_);
    }
    for (auto& weak : pools)
      if (auto pool = weak.lock()) pool->close_all();
  }

  std::mutex mutex_;
  std::vector<std::weak_ptr<ConnectionPool>> pools_;
};

}  // namespace

std::string pool_key(const Url& url) {
  std::string key = url.scheme == Scheme::Https ? "https://" : "http://";
  for (char c : url.host) key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  key += ':';
  key += std::to_string(url.port);
  return key;
}

ConnectionPool::ConnectionPool(Clock clock) : clock_(std::move(clock)) {}

std::chrono::steady_clock::time_point ConnectionPool::now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

std::unique_ptr<Connection> ConnectionPool::take(const std::string& key,
                                                 std::optional<std::chrono::steady_clock::duration> max_idle) {
  std::vector<std::unique_ptr<Connection>> dead;  // closed outside the lock
  std::unique_ptr<Connection> found;
  const auto taken_at = max_idle ? now() : std::chrono::steady_clock::time_point{};
  {
    std::lock_guard lock(mutex_);
    auto it = idle_.find(key);
    if (it == idle_.end()) return nullptr;
    auto& stack = it->second;
    while (!stack.empty()) {
      // The stack is in hand-back order, so when the newest is too old, all of them are.
      if (max_idle && taken_at - stack.back()->idle_since() > *max_idle) break;
      auto candidate = std::move(stack.back());
      stack.pop_back();
      if (candidate->unusable_while_idle()) {
        dead.push_back(std::move(candidate));
        continue;
      }
      found = std::move(candidate);
      break;
    }
  }
  return found;
}

void ConnectionPool::give_back(const std::string& key, std::unique_ptr<Connection> connection) {
  connection->set_idle_since(now());
  std::unique_ptr<Connection> evicted;  // closed outside the lock
  std::lock_guard lock(mutex_);
  if (closed_) return;
  auto& stack = idle_[key];
  // The oldest makes room: the one just used is the one a change may take next, whereas
  // changes after pauses leave older ones behind that only reads would take.
  if (stack.size() >= kMaxIdlePerKey) {
    evicted = std::move(stack.front());
    stack.erase(stack.begin());
  }
  stack.push_back(std::move(connection));
}

void ConnectionPool::close_all() {
  std::unordered_map<std::string, std::vector<std::unique_ptr<Connection>>> idle;
  std::lock_guard lock(mutex_);
  closed_ = true;
  idle.swap(idle_);
}

void ConnectionPool::attach_to(boost::asio::execution_context& context) {
  std::call_once(attached_, [&] {
    boost::asio::use_service<PoolCloser>(context).track(weak_from_this());
  });
}

}  // namespace vorn::http
