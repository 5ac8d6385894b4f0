// The resource that describes the program to the collector: the conventional default resource
// (telemetry.sdk.*, service.name from OTEL_SERVICE_NAME, OTEL_RESOURCE_ATTRIBUTES) overlaid with
// the program's own attributes, which win for the keys they set.
#pragma once

#include <string_view>

#include "telemetry/environment.hpp"
#include "telemetry/otlp_encoding.hpp"
#include "telemetry/telemetry_config.hpp"

namespace vorn::telemetry {

// Parses "k=v,k2=v2" with percent-decoded values; malformed entries are skipped.
Attributes parse_resource_attributes(std::string_view text);

Resource default_resource(const EnvLookup& env);
Resource program_resource(const TelemetryConfig& config, const EnvLookup& env);

}  // namespace vorn::telemetry
