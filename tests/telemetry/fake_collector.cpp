/*
 * Runs a gRPC callback server on a free loopback port that takes calls to any method through a
 * generic service. Each call gets a Reactor that reads one request message, then appends the
 * method name and the request's raw bytes to a shared list under a mutex. The Reactor then either
 * answers with an empty message and OK, or, after never_answer(), holds the call until the client
 * cancels it. calls() returns a copy of that list under the same mutex, so tests can read it while
 * calls are still arriving.
 */
#include "telemetry/fake_collector.hpp"

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>

#include <mutex>
#include <stdexcept>

namespace vorn::telemetry::testing {

struct FakeCollector::Impl : grpc::CallbackGenericService {
  // Reads the one request message of a unary call, records it, answers an empty response (or
  // holds the call until the client cancels it).
  class Reactor : public grpc::ServerGenericBidiReactor {
   public:
    // The read starts in the constructor, so every call is read as soon as gRPC creates its
    // reactor.
    Reactor(Impl* owner, std::string method) : owner_(owner), method_(std::move(method)) { StartRead(&request_); }

    void OnReadDone(bool ok) override {
      // The client closed without sending a message, so there is nothing to record.
      if (!ok) {
        Finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "no request"));
        return;
      }
      std::vector<grpc::Slice> slices;
      (void)request_.Dump(&slices);
      std::string body;
      for (const auto& s : slices) body.append(reinterpret_cast<const char*>(s.begin()), s.size());
      bool answering = true;
      {
        std::lock_guard lock(owner_->mutex);
        owner_->calls.push_back({method_, std::move(body)});
        // The answering flag is read under the same lock as the push, so a call is handled by the
        // flag's value at the moment it is recorded.
        answering = owner_->answering;
      }
      // The held and cancelled flags share held_mutex_ with OnCancel, so whichever of the two runs
      // second calls Finish, and it is called only once.
      if (!answering) {
        std::lock_guard lock(held_mutex_);
        held_ = true;
        if (cancelled_) Finish(grpc::Status::CANCELLED);
        return;
      }
      grpc::Slice empty("");
      // An empty message is a valid empty protobuf reply for the export call.
      response_ = grpc::ByteBuffer(&empty, 1);
      StartWriteAndFinish(&response_, grpc::WriteOptions(), grpc::Status::OK);
    }
    void OnCancel() override {
      std::lock_guard lock(held_mutex_);
      cancelled_ = true;
      if (held_) Finish(grpc::Status::CANCELLED);
    }
    // Each reactor is created with new in CreateReactor and frees itself once gRPC reports the
    // call done.
    void OnDone() override { delete this; }

   private:
    std::mutex held_mutex_;
    bool held_ = false;
    bool cancelled_ = false;
    Impl* owner_;
    std::string method_;
    grpc::ByteBuffer request_;
    grpc::ByteBuffer response_;
  };

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* context) override {
    return new Reactor(this, context->method());
  }

  std::unique_ptr<grpc::Server> server;
  int port = 0;
  mutable std::mutex mutex;
  std::vector<Call> calls;
  bool answering = true;
};

FakeCollector::FakeCollector() : impl_(std::make_unique<Impl>()) {
  grpc::ServerBuilder builder;
  // Port 0 lets the system pick a free port; BuildAndStart writes the chosen port into
  // impl_->port.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &impl_->port);
  builder.RegisterCallbackGenericService(impl_.get());
  impl_->server = builder.BuildAndStart();
  // A null server or an unset port means the listener did not bind.
  if (!impl_->server || impl_->port == 0) throw std::runtime_error("fake collector did not start");
}

FakeCollector::~FakeCollector() { impl_->server->Shutdown(); }

std::string FakeCollector::endpoint() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

void FakeCollector::never_answer() {
  std::lock_guard lock(impl_->mutex);
  impl_->answering = false;
}

std::vector<FakeCollector::Call> FakeCollector::calls() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->calls;
}

}  // namespace vorn::telemetry::testing
