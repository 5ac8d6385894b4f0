#include "tracing/dispatch.hpp"

#include <cstdint>
#include <mutex>
#include <utility>

namespace vorn::tracing {
namespace detail {

std::atomic<bool> g_subscriber_installed{false};

namespace {

struct Dispatch {
  std::mutex mutex;
  std::shared_ptr<Subscriber> subscriber;
  // Bumped on every change so that per-thread caches notice a replacement.
  std::atomic<std::uint64_t> generation{1};
};

Dispatch& dispatch() {
  static Dispatch instance;
  return instance;
}

struct ThreadCache {
  std::uint64_t generation = 0;
  std::shared_ptr<Subscriber> subscriber;
};

ThreadCache& refreshed_cache() {
  thread_local ThreadCache cache;
  Dispatch& d = dispatch();
  if (cache.generation != d.generation.load(std::memory_order_acquire)) {
    std::lock_guard lock(d.mutex);
    cache.subscriber = d.subscriber;
    cache.generation = d.generation.load(std::memory_order_relaxed);
  }
  return cache;
}

}  // namespace

Subscriber* cached_subscriber() { return refreshed_cache().subscriber.get(); }

const std::shared_ptr<Subscriber>& cached_subscriber_owner() { return refreshed_cache().subscriber; }

}  // namespace detail

void set_global_subscriber(std::shared_ptr<Subscriber> subscriber) {
  auto& d = detail::dispatch();
  std::shared_ptr<Subscriber> previous;
  {
    std::lock_guard lock(d.mutex);
    previous = std::exchange(d.subscriber, std::move(subscriber));
    detail::g_subscriber_installed.store(d.subscriber != nullptr, std::memory_order_relaxed);
    d.generation.fetch_add(1, std::memory_order_release);
  }
  // `previous` is released outside the lock: its destructor may flush and record nothing here.
}

std::shared_ptr<Subscriber> global_subscriber() {
  auto& d = detail::dispatch();
  std::lock_guard lock(d.mutex);
  return d.subscriber;
}

}  // namespace vorn::tracing
