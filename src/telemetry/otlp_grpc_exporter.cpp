/*
 * Sends OTLP trace batches to a collector as unary gRPC calls on a generic stub. create parses the
 * endpoint and builds the channel. export_spans encodes into the shared writer, starts the call
 * and blocks on a promise until the call's callback fires. A mutex guards shut_down and in_flight,
 * which let shutdown, called from another thread, refuse later exports and cancel the one in
 * progress.
 */
#include "telemetry/otlp_grpc_exporter.hpp"

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <future>
#include <mutex>

#include "telemetry/otlp_endpoint.hpp"

namespace vorn::telemetry {

struct OtlpGrpcExporter::Impl {
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<grpc::GenericStub> stub;
  Resource resource;
  InstrumentationScope scope;
  std::chrono::milliseconds timeout;

  std::mutex mutex;
  bool shut_down = false;
  // Points at export_spans' stack ClientContext only while its call runs, and is cleared under the
  // mutex before that context goes away.
  grpc::ClientContext* in_flight = nullptr;  // cancelled by shutdown
  ProtobufWriter request;  // reused by every export: only the export thread writes it
};

OtlpGrpcExporter::OtlpGrpcExporter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
OtlpGrpcExporter::~OtlpGrpcExporter() = default;

Expected<std::unique_ptr<OtlpGrpcExporter>, std::string> OtlpGrpcExporter::create(std::string_view endpoint,
                                                                                Resource resource,
                                                                                InstrumentationScope scope,
                                                                                std::chrono::milliseconds timeout) {
  auto parsed = parse_otlp_endpoint(endpoint);
  if (!parsed) return unexpected(parsed.error());
  try {
    auto credentials = parsed->tls ? grpc::SslCredentials(grpc::SslCredentialsOptions{})
                                   : grpc::InsecureChannelCredentials();
    auto impl = std::make_unique<Impl>();
    impl->channel = grpc::CreateChannel(parsed->target, credentials);
    impl->stub = std::make_unique<grpc::GenericStub>(impl->channel);
    impl->resource = std::move(resource);
    impl->scope = std::move(scope);
    impl->timeout = timeout;
    return std::unique_ptr<OtlpGrpcExporter>(new OtlpGrpcExporter(std::move(impl)));
  } catch (const std::exception& e) {
    return unexpected(std::string("failed to build OTLP exporter: ") + e.what());
  }
}

Expected<void, std::string> OtlpGrpcExporter::export_spans(std::span<const tracing::ClosedSpan> spans) {
  // An empty batch succeeds without making any call.
  if (spans.empty()) return {};
  encode_export_request(impl_->request, impl_->resource, impl_->scope, spans);
  grpc::Slice slice(impl_->request.bytes().data(), impl_->request.bytes().size());
  grpc::ByteBuffer request(&slice, 1);
  grpc::ByteBuffer response;
  grpc::ClientContext context;
  // A call still running at the deadline ends with a non-OK status, which is returned as an error.
  context.set_deadline(std::chrono::system_clock::now() + impl_->timeout);
  {
    std::lock_guard lock(impl_->mutex);
    // An export started after shutdown fails before contacting the collector.
    if (impl_->shut_down) return unexpected(std::string("exporter is shut down"));
    impl_->in_flight = &context;
  }
  std::promise<grpc::Status> done;
  impl_->stub->UnaryCall(&context, std::string(kOtlpTraceExportMethod), grpc::StubOptions(), &request, &response,
                         [&done](grpc::Status status) { done.set_value(std::move(status)); });
  // Waits for the status from the callback, which also arrives after TryCancel or when the
  // deadline passes.
  grpc::Status status = done.get_future().get();
  {
    std::lock_guard lock(impl_->mutex);
    impl_->in_flight = nullptr;
  }
  if (!status.ok()) {
    return unexpected("OTLP export failed: status " + std::to_string(static_cast<int>(status.error_code())) + ": " +
                      status.error_message());
  }
  return {};
}

void OtlpGrpcExporter::shutdown() {
  std::lock_guard lock(impl_->mutex);
  impl_->shut_down = true;
  // Nothing resets shut_down, so every later export fails.
  if (impl_->in_flight) impl_->in_flight->TryCancel();
}

}  // namespace vorn::telemetry
