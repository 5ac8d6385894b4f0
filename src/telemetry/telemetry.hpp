// Telemetry set-up for the whole process: the level filter, OTLP/gRPC export through a batch
// processor, and the --debug console printer, composed into one installed subscriber.
#pragma once

#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

#include "base/expected.hpp"
#include "telemetry/batch_span_processor.hpp"
#include "telemetry/environment.hpp"
#include "telemetry/otlp_encoding.hpp"
#include "telemetry/telemetry_config.hpp"
#include "telemetry/telemetry_subscriber.hpp"

namespace vorn::telemetry {

// The instrumentation scope of every exported span; DD_SERVICE does not change it.
inline constexpr std::string_view kTracerName = "vorn-fuse";

// The shared handle that start-up keeps and shuts down at the end of the run.
class TracerProvider {
 public:
  TracerProvider(std::shared_ptr<SpanProcessor> processor, Resource resource);
  const Resource& resource() const { return resource_; }
  Expected<void, std::string> force_flush();
  // Exports what is still queued and closes the exporter.
  Expected<void, std::string> shutdown();

 private:
  std::shared_ptr<SpanProcessor> processor_;
  Resource resource_;
};

// Seams for tests; the program uses the defaults.
struct TelemetryOptions {
  EnvLookup env = process_environment();  // log filter, NO_COLOR, OTEL_* resource variables
  std::ostream* console = nullptr;        // --debug output; standard output when null
  BatchConfig batch{};
};

struct Telemetry {
  std::shared_ptr<TracerProvider> provider;
  std::shared_ptr<TelemetrySubscriber> subscriber;
};

// Builds everything without installing it. Fails with the exporter's message (for an endpoint
// that is not a URI: "invalid URI {}. Reason {}").
Expected<Telemetry, std::string> build_telemetry(const TelemetryConfig& config,
                                                 const TelemetryOptions& options = {});

// Builds and installs the subscriber as the process-wide one. Once per process, on the main thread.
Expected<std::shared_ptr<TracerProvider>, std::string> init_telemetry(TelemetryConfig config);
Expected<std::shared_ptr<TracerProvider>, std::string> init_telemetry(TelemetryConfig config,
                                                                      const TelemetryOptions& options);

// Flushes and closes the exporter; does nothing without a provider. A failure is printed as
// "failed to shut down OpenTelemetry tracer provider: {}" on `err` and otherwise ignored.
void shutdown_telemetry(std::shared_ptr<TracerProvider> provider);
void shutdown_telemetry(std::shared_ptr<TracerProvider> provider, std::ostream& err);

}  // namespace vorn::telemetry
