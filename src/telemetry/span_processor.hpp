// What the telemetry subscriber hands each closed span to.
#pragma once

#include <string>

#include "base/expected.hpp"
#include "tracing/span_data.hpp"

namespace vorn::telemetry {

class SpanProcessor {
 public:
  virtual ~SpanProcessor() = default;
  // Called on the recording thread: must not wait for the collector.
  virtual void on_end(tracing::ClosedSpan span) = 0;
  virtual Expected<void, std::string> force_flush() = 0;
  virtual Expected<void, std::string> shutdown() = 0;
};

}  // namespace vorn::telemetry
