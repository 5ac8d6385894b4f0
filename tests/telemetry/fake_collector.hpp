// An OTLP/gRPC collector on loopback that keeps the raw bytes of every request it receives.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace vorn::telemetry::testing {

class FakeCollector {
 public:
  FakeCollector();
  ~FakeCollector();

  std::string endpoint() const;  // "http://127.0.0.1:<port>"

  struct Call {
    std::string method;
    std::string body;
  };
  std::vector<Call> calls() const;

  // From now on, calls are recorded and never answered; each ends only when its client gives up.
  void never_answer();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorn::telemetry::testing
