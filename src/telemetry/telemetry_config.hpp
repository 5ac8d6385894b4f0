// The settings that start-up hands to init_telemetry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vorn::telemetry {

struct TelemetryConfig {
  std::optional<std::uint64_t> pod_id;        // --pod-id
  std::string service_name = "vorn-fuse";     // DD_SERVICE
  std::string deployment_environment = "prod";  // DD_ENV
  std::string service_version = "0.2.5";      // DD_VERSION
  std::optional<std::string> otlp_endpoint = std::string("http://localhost:4317");  // OTEL_EXPORTER_OTLP_ENDPOINT
  std::string os_type = "linux";
  std::uint64_t workspace_id = 0;             // the account id
  bool debug = false;                         // --debug
};

}  // namespace vorn::telemetry
