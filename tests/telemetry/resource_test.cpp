/*
 * Tests program_resource and default_resource against fake environments. env_of turns a map into
 * an EnvLookup, and as_map flattens a Resource's attributes into strings, failing on duplicate
 * names. Each case lists the expected values, where "-" means the key must be absent. The cases
 * show program settings taking priority over OTEL_SERVICE_NAME and OTEL_RESOURCE_ATTRIBUTES.
 */
#include "telemetry/resource.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace vorn::telemetry {
namespace {

// The map is moved into the lambda, so the lookup owns its data and outlives the caller's copy.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// std::get throws if an attribute value is not a string, so every attribute must be text for a
// test to pass.
std::map<std::string, std::string> as_map(const Resource& r) {
  std::map<std::string, std::string> out;
  for (const auto& a : r.attributes) {
    EXPECT_FALSE(out.contains(a.name)) << a.name << " appears twice";
    out[a.name] = std::get<std::string>(a.value);
  }
  return out;
}

struct ResourceCase {
  std::string name;
  TelemetryConfig config;
  std::map<std::string, std::string> env;
  std::map<std::string, std::string> expected;  // a value of "-" means: key absent
};

// The workspace id is fixed at 4812, which the default case expects to be written as "4812".
TelemetryConfig config_with(std::optional<std::uint64_t> pod, std::string service) {
  TelemetryConfig c;
  c.pod_id = pod;
  c.service_name = std::move(service);
  c.workspace_id = 4812;
  return c;
}

class ProgramResourceTest : public ::testing::TestWithParam<ResourceCase> {};

TEST_P(ProgramResourceTest, OverlaysTheDefaultResource) {
  const auto& c = GetParam();
  auto attrs = as_map(program_resource(c.config, env_of(c.env)));
  // Only the listed keys are checked; any other keys in the resource are ignored.
  for (const auto& [key, value] : c.expected) {
    if (value == "-") {
      EXPECT_FALSE(attrs.contains(key)) << key;
    } else {
      EXPECT_EQ(attrs[key], value) << key;
    }
  }
}

// The cases expect the following: a pod id of 7 written as "7"; the configured "billing" beating
// OTEL_SERVICE_NAME; "%20" decoded to a space; the program's os.type beating "plan9"; and an entry
// without "=", such as "broken", left out.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProgramResourceTest,
    ::testing::Values(
        ResourceCase{"defaults_without_pod",
                     config_with(std::nullopt, "vorn-fuse"),
                     {},
                     {{"service.name", "vorn-fuse"},
                      {"deployment.environment.name", "prod"},
                      {"service.version", "0.2.5"},
                      {"zarnik.workspace_id", "4812"},
                      {"os.type", "linux"},
                      {"zarnik.pod_id", "-"},
                      {"telemetry.sdk.language", "cpp"}}},
        ResourceCase{"pod_id_written_in_decimal", config_with(7, "vorn-fuse"), {}, {{"zarnik.pod_id", "7"}}},
        ResourceCase{"dd_service_wins_over_otel_service_name",
                     config_with(std::nullopt, "billing"),
                     {{"OTEL_SERVICE_NAME", "from-otel"}},
                     {{"service.name", "billing"}}},
        ResourceCase{"empty_dd_service_stays_empty", config_with(std::nullopt, ""), {}, {{"service.name", ""}}},
        ResourceCase{"otel_attributes_join_and_lose_to_the_program",
                     config_with(std::nullopt, "vorn-fuse"),
                     {{"OTEL_RESOURCE_ATTRIBUTES", "team=storage%20eng, os.type=plan9,broken,=x"}},
                     {{"team", "storage eng"}, {"os.type", "linux"}, {"broken", "-"}}}),
    [](const auto& info) { return info.param.name; });

// Without program settings, service.name is expected to come from OTEL_SERVICE_NAME, then from
// service.name in OTEL_RESOURCE_ATTRIBUTES, and otherwise to be "unknown_service". The third case
// shows the named variable outranking the attribute.
TEST(DefaultResource, ServiceNameComesFromOtelVariablesElseUnknown) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string service_name;
  };
  for (const auto& c : {Case{{}, "unknown_service"},
                        Case{{{"OTEL_RESOURCE_ATTRIBUTES", "service.name=attr"}}, "attr"},
                        Case{{{"OTEL_RESOURCE_ATTRIBUTES", "service.name=attr"}, {"OTEL_SERVICE_NAME", "named"}},
                             "named"}}) {
    auto attrs = as_map(default_resource(env_of(c.env)));
    EXPECT_EQ(attrs["service.name"], c.service_name);
    EXPECT_TRUE(attrs.contains("telemetry.sdk.name"));
    EXPECT_TRUE(attrs.contains("telemetry.sdk.version"));
  }
}

}  // namespace
}  // namespace vorn::telemetry
