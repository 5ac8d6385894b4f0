/*
 * Builds the process's telemetry from the config: a resource, an OTLP/gRPC exporter, a batch
 * processor over that exporter, the level filter and, with debug, a console printer. The
 * subscriber and the provider share the one processor, so the spans the subscriber hands on are
 * the ones that the provider's flush and shutdown drain. TracerProvider only forwards both calls
 * to the processor.
 */
#include "telemetry/telemetry.hpp"

#include <iostream>

#include "telemetry/otlp_endpoint.hpp"
#include "telemetry/otlp_grpc_exporter.hpp"
#include "telemetry/resource.hpp"

namespace vorn::telemetry {

TracerProvider::TracerProvider(std::shared_ptr<SpanProcessor> processor, Resource resource)
    : processor_(std::move(processor)), resource_(std::move(resource)) {}

Expected<void, std::string> TracerProvider::force_flush() { return processor_->force_flush(); }

Expected<void, std::string> TracerProvider::shutdown() { return processor_->shutdown(); }

Expected<Telemetry, std::string> build_telemetry(const TelemetryConfig& config, const TelemetryOptions& options) {
  Resource resource = program_resource(config, options.env);
  // The default endpoint is used only when the config holds none, and the exporter gets the export
  // timeout from the batch settings.
  auto exporter = OtlpGrpcExporter::create(config.otlp_endpoint.value_or(std::string(kDefaultOtlpEndpoint)), resource,
                                           InstrumentationScope{std::string(kTracerName), {}},
                                           options.batch.export_timeout);
  if (!exporter) return unexpected(exporter.error());

  auto processor = std::make_shared<BatchSpanProcessor>(std::move(exporter).value(), options.batch);
  auto filter = LevelFilter::from_variable(options.env(kLogFilterVariable));
  std::unique_ptr<ConsolePrinter> printer;
  if (config.debug) {
    printer = std::make_unique<ConsolePrinter>(options.console ? *options.console : std::cout,
                                               console_colour_wanted(options.env("NO_COLOR")));
  }
  Telemetry t;
  t.subscriber = std::make_shared<TelemetrySubscriber>(std::move(filter), processor, std::move(printer));
  // The subscriber took its copy of the processor on the line above; moving the processor away
  // first would leave the subscriber without one.
  t.provider = std::make_shared<TracerProvider>(std::move(processor), std::move(resource));
  return t;
}

void shutdown_telemetry(std::shared_ptr<TracerProvider> provider) { shutdown_telemetry(std::move(provider), std::cerr); }

void shutdown_telemetry(std::shared_ptr<TracerProvider> provider, std::ostream& err) {
  if (!provider) return;
  if (auto result = provider->shutdown(); !result) {
    err << "failed to shut down OpenTelemetry tracer provider: " << result.error() << '\n';
  }
}

}  // namespace vorn::telemetry
