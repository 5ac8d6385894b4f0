// Sends batches of spans to an OTLP collector as unary gRPC Export calls. The request bytes
// are our own encoding, so the call goes through a generic stub with raw byte buffers.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "telemetry/otlp_encoding.hpp"
#include "telemetry/span_exporter.hpp"

namespace vorn::telemetry {

inline constexpr std::string_view kOtlpTraceExportMethod = "/opentelemetry.proto.collector.trace.v1.TraceService/Export";

class OtlpGrpcExporter final : public SpanExporter {
 public:
  // Fails only when the endpoint is not a usable URI; the channel connects lazily, so a
  // collector that is not there yet is no error here.
  static Expected<std::unique_ptr<OtlpGrpcExporter>, std::string> create(std::string_view endpoint, Resource resource,
                                                                        InstrumentationScope scope,
                                                                        std::chrono::milliseconds timeout);
  ~OtlpGrpcExporter() override;

  Expected<void, std::string> export_spans(std::span<const tracing::ClosedSpan> spans) override;
  void shutdown() override;

 private:
  struct Impl;
  explicit OtlpGrpcExporter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorn::telemetry
