// The process-wide subscriber: the single global of the tracing facility. Start-up installs it
// once; tests may replace it. With none installed nothing is recorded, and the check that says
// so is one relaxed atomic load.
#pragma once

#include <atomic>
#include <memory>

#include "tracing/subscriber.hpp"

namespace vorn::tracing {

// Installs `subscriber` as the destination of every span and event recorded from now on
// (nullptr uninstalls). Spans already open keep reporting to the subscriber they started with.
void set_global_subscriber(std::shared_ptr<Subscriber> subscriber);

// The installed subscriber, or nullptr.
std::shared_ptr<Subscriber> global_subscriber();

namespace detail {

extern std::atomic<bool> g_subscriber_installed;

inline bool any_subscriber() { return g_subscriber_installed.load(std::memory_order_relaxed); }

// The installed subscriber as this thread sees it. The owning pointer shares a reference count
// of this thread's own, so spans that keep their subscriber alive never touch a count that
// every thread writes.
struct ThreadDispatch {
  std::shared_ptr<Subscriber> subscriber;
  Subscriber::Interest interest;
};

// Valid until the calling thread next calls it.
const ThreadDispatch& thread_dispatch();

}  // namespace detail
}  // namespace vorn::tracing
