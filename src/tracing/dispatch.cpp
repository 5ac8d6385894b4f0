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
  Subscriber::Interest interest;
  // Bumped on every change so that per-thread caches notice a replacement.
  std::atomic<std::uint64_t> generation{1};
};

Dispatch& dispatch() {
  static Dispatch instance;
  return instance;
}

struct ThreadCache {
  std::uint64_t generation = 0;
  ThreadDispatch dispatch;
};

}  // namespace

const ThreadDispatch& thread_dispatch() {
  thread_local ThreadCache cache;
  Dispatch& d = dispatch();
  if (cache.generation != d.generation.load(std::memory_order_acquire)) {
    std::shared_ptr<Subscriber> global;
    {
      std::lock_guard lock(d.mutex);
      global = d.subscriber;
      cache.dispatch.interest = d.interest;
      cache.generation = d.generation.load(std::memory_order_relaxed);
    }
    // A holder of this thread's own keeps the subscriber; copies of the aliasing pointer count
    // on the holder.
    if (global) {
      auto holder = std::make_shared<std::shared_ptr<Subscriber>>(global);
      cache.dispatch.subscriber = std::shared_ptr<Subscriber>(holder, global.get());
    } else {
      cache.dispatch.subscriber.reset();
    }
  }
  return cache.dispatch;
}

}  // namespace detail

void set_global_subscriber(std::shared_ptr<Subscriber> subscriber) {
  auto& d = detail::dispatch();
  const Subscriber::Interest interest = subscriber ? subscriber->interest() : Subscriber::Interest{};
  std::shared_ptr<Subscriber> previous;
  {
    std::lock_guard lock(d.mutex);
    previous = std::exchange(d.subscriber, std::move(subscriber));
    d.interest = interest;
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
