// The live state behind a Span handle. Private to the tracing library.
#pragma once

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>

#include "tracing/record.hpp"

namespace vorn::tracing::detail {

class SpanState {
 public:
  SpanState(std::shared_ptr<Subscriber> subscriber, std::shared_ptr<SpanState> parent, SpanRecord record);
  ~SpanState();  // the close: hands the final record to the subscriber
  SpanState(const SpanState&) = delete;
  SpanState& operator=(const SpanState&) = delete;

  SpanId id() const { return record_.context.span_id; }
  const SpanContext& context() const { return record_.context; }
  const std::string& name() const { return record_.name; }
  Subscriber& subscriber() const { return *subscriber_; }
  // Only before the span is shared.
  const SpanRecord& initial_record() const { return record_; }

  void enter() noexcept;
  void exit() noexcept;
  void set_field(Field field);
  void add_event(EventRecord event);

 private:
  using Clock = std::chrono::steady_clock;

  std::shared_ptr<Subscriber> subscriber_;
  // A span stays open while one of its children is, so it never ends before them.
  std::shared_ptr<SpanState> parent_;
  Clock::time_point created_;

  std::mutex mutex_;  // guards what follows, and the fields and events of record_
  SpanRecord record_;
  std::size_t valued_fields_ = 0;  // fields of record_ that hold a value
  int entered_depth_ = 0;
  Clock::time_point entered_since_{};
  std::uint64_t busy_ns_ = 0;
};

}  // namespace vorn::tracing::detail
