// Where finished spans go once the batch processor has gathered them.
#pragma once

#include <span>
#include <string>

#include "base/expected.hpp"
#include "tracing/span_data.hpp"

namespace vorn::telemetry {

class SpanExporter {
 public:
  virtual ~SpanExporter() = default;
  // Called from one thread at a time (the processor's); returns the failure's text.
  virtual Expected<void, std::string> export_spans(std::span<const tracing::ClosedSpan> spans) = 0;
  // May come from another thread while an export runs: cancels that export and refuses later
  // ones. Called once or more.
  virtual void shutdown() = 0;
};

}  // namespace vorn::telemetry
