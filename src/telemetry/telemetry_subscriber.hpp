// The one subscriber the program installs: the level filter in front of the OpenTelemetry
// export (through a span processor) and, with --debug, the console printer. Without the printer
// it asks the tracing core for closed spans only, and hands each record to the processor as it
// is, without a copy.
#pragma once

#include <memory>

#include "telemetry/console_printer.hpp"
#include "telemetry/level_filter.hpp"
#include "telemetry/span_processor.hpp"
#include "tracing/subscriber.hpp"

namespace vorn::telemetry {

class TelemetrySubscriber final : public tracing::Subscriber {
 public:
  // Either of processor and printer may be null.
  TelemetrySubscriber(LevelFilter filter, std::shared_ptr<SpanProcessor> processor,
                      std::unique_ptr<ConsolePrinter> printer);

  const LevelFilter& filter() const { return filter_; }

  bool enabled(std::string_view target, tracing::Level level) const override;
  Interest interest() const override;
  void on_new_span(const tracing::SpanRecord& span) override;
  void on_record(tracing::SpanId span, const tracing::Field& field) override;
  void on_enter(tracing::SpanId span) override;
  void on_exit(tracing::SpanId span) override;
  void on_event(const tracing::EventRecord& event) override;
  void on_close(const tracing::SpanRecord& span) override;
  void take_closed(tracing::ClosedSpan span) override;

 private:
  const LevelFilter filter_;
  const std::shared_ptr<SpanProcessor> processor_;
  const std::unique_ptr<ConsolePrinter> printer_;
};

}  // namespace vorn::telemetry
