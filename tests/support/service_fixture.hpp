// A test runtime, a running service emulator and the remote-service settings pointing at it.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "emulator/emulator.hpp"
#include "http/client.hpp"
#include "rest/remote_services.hpp"
#include "support/test_runtime.hpp"

namespace vorn::testing {

inline constexpr const char* kTestToken = "test-token";

class ServiceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    emulator::Options options;
    // On failure start fills error and the ASSERT returns from SetUp before services_ is filled,
    // so services() must not be used then.
    emulator = emulator::Emulator::start(options, &error);
    ASSERT_TRUE(emulator) << error;
    services_.emplace(make_services(emulator->base_url(), emulator->graphql_url()));
  }

  rest::RemoteServices make_services(const std::string& rest_base, const std::string& gql_url) {
    http::ClientOptions options;
    // The lambda holds its own copy of the shared counter, so every client made here reads the
    // same ticks, starting at the steady_clock epoch and moving only through let_time_pass.
    options.clock = [now = now_] {
      return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(now->load()));
    };
    return rest::RemoteServices{rest_base, rest_base, gql_url, std::string("Zarnik-SDK-Token ") + kTestToken,
                                http::HttpClient(runtime.executor(), std::move(options)),
                                emulator ? emulator->account_id() : 7};
  }

  // The clients' clock stands still unless a test moves it on.
  void let_time_pass(std::chrono::steady_clock::duration by) { now_->fetch_add(by.count()); }

  const rest::RemoteServices& services() const { return *services_; }

  TestRuntime runtime;
  std::unique_ptr<emulator::Emulator> emulator;
  std::optional<rest::RemoteServices> services_;

 private:
  // Counts steady_clock ticks in its rep; starts at zero.
  std::shared_ptr<std::atomic<std::chrono::steady_clock::rep>> now_ =
      std::make_shared<std::atomic<std::chrono::steady_clock::rep>>(0);
};

}  // namespace vorn::testing
