// Receives the life of spans and every event that passes its filter. Implementations must be
// thread-safe: spans and events are recorded on every thread.
#pragma once

#include <string_view>

#include "tracing/record.hpp"
#include "tracing/span_data.hpp"

namespace vorn::tracing {

class Subscriber {
 public:
  // Which calls besides the close a subscriber wants. The core builds the plain records those
  // calls take only when they are wanted, so a subscriber that only exports closed spans makes
  // entering, recording and events cost no more than keeping them on the span.
  struct Interest {
    bool span_life = true;  // on_new_span, on_record, on_enter, on_exit
    bool events = true;     // on_event
  };

  virtual ~Subscriber() = default;
  virtual bool enabled(std::string_view target, Level level) const = 0;
  // Read once when the subscriber is installed; must not change afterwards.
  virtual Interest interest() const { return {}; }

  virtual void on_new_span(const SpanRecord& span) = 0;  // fields as given at creation
  virtual void on_record(SpanId span, const Field& field) = 0;
  virtual void on_enter(SpanId span) = 0;
  virtual void on_exit(SpanId span) = 0;
  virtual void on_event(const EventRecord& event) = 0;
  virtual void on_close(const SpanRecord& span) = 0;  // final record, events included

  // What the core calls when a span closes: the record itself, to keep or drop. The default
  // hands its plain form to on_close.
  virtual void take_closed(ClosedSpan span) { on_close(span->to_record()); }
};

}  // namespace vorn::tracing
