// A running emulator, a test runtime and a capture sink for the subscription client's tests.
#pragma once

#include <future>

#include <boost/asio/use_future.hpp>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emulator/emulator.hpp"
#include "support/test_runtime.hpp"
#include "tracing/capture.hpp"

namespace vorn::gql_sub::testing {

inline constexpr const char* kAuth = "Zarnik-SDK-Token test-token";

class SubscriptionFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    emulator::Options options;
    options.account_id = 42;
    options.token = "test-token";
    emulator = emulator::Emulator::start(options, &error);
    ASSERT_TRUE(emulator) << error;
  }

  // Messages the client sent over every subscription connection, by type.
  std::vector<std::string> client_messages_of_type(std::string_view type) const {
    std::vector<std::string> out;
    const std::string needle = "{\"type\":\"" + std::string(type) + "\"";
    for (auto& m : emulator->subscription_client_messages()) {
      if (m.starts_with(needle)) out.push_back(m);
    }
    return out;
  }

  tracing::CaptureSink::Installed capture = tracing::CaptureSink::install();
  vorn::testing::TestRuntime runtime;
  std::unique_ptr<emulator::Emulator> emulator;
};

// Waits for a future without hanging a broken test forever.
template <class T>
bool finishes(std::future<T>& f) {
  return f.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
}

}  // namespace vorn::gql_sub::testing
