/*
 * Turns Args and environment variables into the StartupState shared by the mount front ends.
 * build_state works in a fixed order: runtime, telemetry settings, endpoints, HTTP client, account
 * id, telemetry provider, filesystem state, then the stop channel and change subscription. The
 * account id must be known before the provider starts, because the telemetry config carries it.
 */
#include "json/utf8.hpp"
#include "main/build_state.hpp"

#include <cstdlib>

#include "gql_api/workspace_id.hpp"
#include "main/endpoints.hpp"
#include "main/poll_events.hpp"
#include "main/processors.hpp"
#include "main/stop.hpp"
#include "tracing/operator_line.hpp"
#include "tracing/spawn.hpp"

namespace vorn::main {
namespace {

// The blanks trimmed from both ends of the token.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The variable's value, or `fallback` when it is unset or not UTF-8; an empty value is kept.
std::string env_or(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  // A value that is not UTF-8 is treated like an unset one.
  if (value == nullptr || !json::is_valid_utf8(value)) return std::string(fallback);
  return value;
}

}  // namespace

std::string make_auth_value(std::string_view token) {
  while (!token.empty() && is_blank(token.front())) token.remove_prefix(1);
  while (!token.empty() && is_blank(token.back())) token.remove_suffix(1);
  return "Zarnik-SDK-Token " + std::string(token);
}

StartupState build_state(const Args& args) {
  StartupState startup;
  // The token is trimmed once here and reused by every request.
  std::string auth_value = make_auth_value(args.token);

  // One runtime thread per processor the process may use, as for the FUSE workers.
  auto runtime = Runtime::start(available_processors().value_or(1));
  // A runtime that fails to start stops the program.
  if (!runtime) stop_program(runtime.error());
  startup.runtime = std::move(*runtime);

  telemetry::TelemetryConfig config;
  config.service_name = env_or("DD_SERVICE", config.service_name);
  config.deployment_environment = env_or("DD_ENV", config.deployment_environment);
  config.service_version = env_or("DD_VERSION", config.service_version);
  // An unset endpoint falls back to an empty string.
  config.otlp_endpoint = env_or("OTEL_EXPORTER_OTLP_ENDPOINT", config.otlp_endpoint.value_or(""));

  // The environment text takes effect only in builds that enable the override.
  auto endpoints = select_endpoints(args.env, std::getenv("VORN_FUSE_ENDPOINTS"));
  if (!endpoints) stop_program(endpoints.error());

  http::HttpClient client(startup.runtime->executor());

  std::uint64_t account_id = 0;
  // A workspace id given on the command line skips the fetch.
  if (args.workspace_id) {
    account_id = *args.workspace_id;
  } else {
    auto fetched = tracing::run_blocking(startup.runtime->executor(),
                                         gql_api::fetch_workspace_id(client, endpoints->gql_url, auth_value));
    if (!fetched) {
      tracing::print_operator_line("failed to fetch workspace id from token: " + fetched.error());
      // Ends at once with status 1; _Exit runs no destructors.
      std::_Exit(1);
    }
    account_id = *fetched;
  }

  config.pod_id = args.pod_id;
  config.workspace_id = account_id;
  config.debug = args.debug;
  auto provider = telemetry::init_telemetry(std::move(config));
  if (provider) {
    startup.tracer_provider = TelemetryGuard(std::move(*provider));
  } else {
    // A telemetry failure is reported but does not stop start-up.
    tracing::print_operator_line("failed to initialize telemetry: " + provider.error());
  }

  rest::RemoteServices services{endpoints->vorn_url, endpoints->plinth_url, endpoints->gql_url,
                                std::move(auth_value), std::move(client), account_id};
  startup.state = fs::make_fs_state(std::move(services), args.read_only);

  // Nothing writes the stop flag: releasing the sender is the stop.
  auto [stop_tx, stop_rx] = async::Watch::create(false);
  // Kept in StartupState so the sender lives until it is released.
  startup.stop_tx.emplace(std::move(stop_tx));
  // The consumer first, then the supervisor; both detached, both may run before the mount.
  startup.own_mount = std::make_shared<OwnMount>();
  // The receiver is moved in, so the subscription sees the stop once the sender is released.
  start_change_subscription(startup.runtime->executor(), startup.state, endpoints->gql_ws_url, std::move(stop_rx),
                            startup.own_mount);
  return startup;
}

}  // namespace vorn::main
