// Installing the subscriber is kept apart from building it, so that building can be tested
// without touching the process-wide subscriber.
#include "telemetry/telemetry.hpp"
#include "tracing/dispatch.hpp"

namespace vorn::telemetry {

Expected<std::shared_ptr<TracerProvider>, std::string> init_telemetry(TelemetryConfig config) {
  return init_telemetry(std::move(config), TelemetryOptions{});
}

Expected<std::shared_ptr<TracerProvider>, std::string> init_telemetry(TelemetryConfig config,
                                                                      const TelemetryOptions& options) {
  auto built = build_telemetry(config, options);
  if (!built) return unexpected(built.error());
  tracing::set_global_subscriber(built->subscriber);
  return built->provider;
}

}  // namespace vorn::telemetry
