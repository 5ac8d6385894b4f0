/*
 * Builds the resource attribute list. parse_resource_attributes reads the comma-separated
 * environment form, and put sets one key while keeping its first position. default_resource and
 * program_resource then layer values in order, so each later put wins.
 */
#include "telemetry/resource.hpp"

#include <cctype>

#include "base/trim.hpp"

namespace vorn::telemetry {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes "%XX" with two hex digits into one byte and leaves any other '%' as it is: "a%2Cb" gives
// "a,b", while "50%" stays "50%".
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Sets key to value, keeping the key's first position when it is already there.
void put(Attributes& attrs, std::string_view key, std::string value) {
  for (auto& a : attrs) {
    if (a.name == key) {
      a.value = std::move(value);
      return;
    }
  }
  attrs.push_back({std::string(key), std::move(value)});
}

}  // namespace

// For "a=1,b=x%20y,c,=z", a is "1" and b is "x y", while "c" and "=z" are skipped. Keys are not
// percent-decoded. Commas split entries first, so a value can carry a comma only as "%2C".
Attributes parse_resource_attributes(std::string_view text) {
  Attributes out;
  while (!text.empty()) {
    auto comma = text.find(',');
    auto entry = text.substr(0, comma);
    auto eq = entry.find('=');
    if (eq != std::string_view::npos) {
      auto key = trim_whitespace(entry.substr(0, eq));
      if (!key.empty()) put(out, key, percent_decode(trim_whitespace(entry.substr(eq + 1))));
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

Resource default_resource(const EnvLookup& env) {
  Resource r;
  put(r.attributes, "service.name", "unknown_service");
  put(r.attributes, "telemetry.sdk.language", "cpp");
  put(r.attributes, "telemetry.sdk.name", "vorn-telemetry");
  put(r.attributes, "telemetry.sdk.version", VORN_TELEMETRY_SDK_VERSION);
  // Precedence is built-in defaults, then OTEL_RESOURCE_ATTRIBUTES, then a non-empty
  // OTEL_SERVICE_NAME for service.name.
  if (auto attrs = env("OTEL_RESOURCE_ATTRIBUTES")) {
    // parse_resource_attributes stores only strings, and std::get relies on that.
    for (auto& a : parse_resource_attributes(*attrs)) put(r.attributes, a.name, std::get<std::string>(a.value));
  }
  if (auto name = env("OTEL_SERVICE_NAME"); name && !name->empty()) put(r.attributes, "service.name", *name);
  return r;
}

Resource program_resource(const TelemetryConfig& config, const EnvLookup& env) {
  Resource r = default_resource(env);
  // The configured service.name replaces whatever the environment gave.
  put(r.attributes, "service.name", config.service_name);
  put(r.attributes, "deployment.environment.name", config.deployment_environment);
  put(r.attributes, "service.version", config.service_version);
  put(r.attributes, "zarnik.workspace_id", std::to_string(config.workspace_id));
  put(r.attributes, "os.type", config.os_type);
  if (config.pod_id) put(r.attributes, "zarnik.pod_id", std::to_string(*config.pod_id));
  return r;
}

}  // namespace vorn::telemetry
