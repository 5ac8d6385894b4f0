#include "telemetry/telemetry_subscriber.hpp"

#include <algorithm>

namespace vorn::telemetry {

TelemetrySubscriber::TelemetrySubscriber(LevelFilter filter, std::shared_ptr<SpanProcessor> processor,
                                         std::unique_ptr<ConsolePrinter> printer)
    : filter_(std::move(filter)), processor_(std::move(processor)), printer_(std::move(printer)) {}

bool TelemetrySubscriber::enabled(std::string_view target, tracing::Level level) const {
  return filter_.enabled(target, level);
}

// The export needs only closed spans; everything else is for the console.
tracing::Subscriber::Interest TelemetrySubscriber::interest() const {
  const bool printing = printer_ != nullptr;
  return Interest{printing, printing};
}

// The tracing core asks enabled() first; the checks below keep a rejected record out of both
// outputs even if a caller records without asking.
void TelemetrySubscriber::on_new_span(const tracing::SpanRecord& span) {
  if (printer_ && enabled(span.target, span.level)) printer_->on_new_span(span);
}

void TelemetrySubscriber::on_record(tracing::SpanId span, const tracing::Field& field) {
  if (printer_) printer_->on_record(span, field);
}

void TelemetrySubscriber::on_enter(tracing::SpanId span) {
  if (printer_) printer_->on_enter(span);
}

void TelemetrySubscriber::on_exit(tracing::SpanId span) {
  if (printer_) printer_->on_exit(span);
}

void TelemetrySubscriber::on_event(const tracing::EventRecord& event) {
  if (printer_ && enabled(event.target, event.level)) printer_->on_event(event);
}

void TelemetrySubscriber::on_close(const tracing::SpanRecord& span) {
  if (!enabled(span.target, span.level)) return;
  if (printer_) printer_->on_close(span);
  // Unsampled spans are not exported.
  if (!processor_ || !span.context.sampled) return;
  const auto rejected = [&](const tracing::EventRecord& e) { return !enabled(e.target, e.level); };
  if (std::none_of(span.events.begin(), span.events.end(), rejected)) {
    processor_->on_end(tracing::SpanData::copy_of(span));
    return;
  }
  tracing::SpanRecord kept = span;
  std::erase_if(kept.events, rejected);
  processor_->on_end(tracing::SpanData::copy_of(kept));
}

// Events reached the span through the same filter, so the record goes as it is.
void TelemetrySubscriber::take_closed(tracing::ClosedSpan span) {
  if (!enabled(span->target, span->level)) return;
  if (printer_) printer_->on_close(span->to_record());
  if (processor_ && span->context.sampled) processor_->on_end(std::move(span));
}

}  // namespace vorn::telemetry
