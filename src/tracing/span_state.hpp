// The live state behind a Span handle: its record plus what only an open span needs. Private
// to the tracing library. Counted by SpanRef handles; when the last goes the span closes and its
// record, this very object, is handed to the subscriber.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>

#include "tracing/span_data.hpp"
#include "tracing/span_ref.hpp"
#include "tracing/spin_lock.hpp"
#include "tracing/subscriber.hpp"

namespace vorn::tracing::detail {

using SteadyClock = std::chrono::steady_clock;

class SpanState final : public SpanData {
 public:
  SpanState(std::shared_ptr<Subscriber> subscriber, Subscriber::Interest interest, SpanRef parent) noexcept
      : subscriber_(std::move(subscriber)), interest_(interest), parent_(std::move(parent)) {}

  // From the span block pool (span_block_pool.hpp).
  static void* operator new(std::size_t size);
  static void operator delete(void* block, std::size_t size) noexcept;

  SpanId id() const { return context.span_id; }
  // The span's creation on the steady clock: end and busy and idle times are measured from it.
  void set_created(SteadyClock::time_point created) { created_ = created; }

  void add_ref() noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
  void release() noexcept {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) close();
  }

  // `now` is read once by the caller for every span it enters or exits at that moment.
  void enter(SteadyClock::time_point now) noexcept;
  void exit(SteadyClock::time_point now) noexcept;
  void record(std::string_view name, const ValueView& value);
  void add_event(const EventView& event);

 private:
  void close() noexcept;

  std::atomic<std::uint32_t> refs_{1};
  std::shared_ptr<Subscriber> subscriber_;
  const Subscriber::Interest interest_;
  // A span stays open while one of its children is, so it never ends before them.
  SpanRef parent_;
  SteadyClock::time_point created_{};

  // Guards what follows and the record's fields and events. Held only by the threads that
  // enter this span or record on it, never across a call into the subscriber.
  SpinLock lock_;
  int entered_depth_ = 0;
  SteadyClock::time_point entered_since_{};
  std::uint64_t busy_ns_ = 0;
};

}  // namespace vorn::tracing::detail
