// Start-up: everything the front ends and the background tasks share, built before the mount.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "async/watch.hpp"
#include "fs/fs_state.hpp"
#include "main/args.hpp"
#include "main/own_mount.hpp"
#include "main/runtime.hpp"
#include "telemetry/telemetry.hpp"

namespace vorn::main {

// Shuts telemetry down (flushing the batched spans) when released.
class TelemetryGuard {
 public:
  TelemetryGuard() = default;
  explicit TelemetryGuard(std::shared_ptr<telemetry::TracerProvider> provider) : provider_(std::move(provider)) {}
  TelemetryGuard(TelemetryGuard&&) = default;
  TelemetryGuard& operator=(TelemetryGuard&&) = default;
  ~TelemetryGuard() { release(); }
  void release() {
    if (provider_) telemetry::shutdown_telemetry(std::move(provider_));
    provider_.reset();
  }

 private:
  std::shared_ptr<telemetry::TracerProvider> provider_;
};

struct StartupState {
  std::unique_ptr<Runtime> runtime;
  std::shared_ptr<fs::FsState> state;
  std::optional<async::Watch::Sender> stop_tx;
  TelemetryGuard tracer_provider;
  // Known to the exits that do not wait for the mount's end, so they can detach it.
  std::shared_ptr<OwnMount> own_mount;
};

// "Zarnik-SDK-Token " and the token without surrounding white space.
std::string make_auth_value(std::string_view token);

// Builds the start-up state; ends the process on the failures that stop the program (status 1
// when the account cannot be resolved, 101 for an unusable endpoint table).
StartupState build_state(const Args& args);

}  // namespace vorn::main
