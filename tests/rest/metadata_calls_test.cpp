// The metadata-service calls of transfers (get-signed-url, start-upload, end-upload), against
// the emulator: where each is sent and what it carries. Their failures are covered by the
// download and upload tests, which also check that nothing follows a failed call.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "rest/get_subtree.hpp"
#include "rest/signed_url.hpp"
#include "rest/upload_calls.hpp"
#include "support/service_fixture.hpp"
#include "tracing/capture.hpp"
#include "tracing/span.hpp"
#include "tracing/spawn.hpp"

namespace vorn::rest {
namespace {

using emulator::RouteKind;
using tracing::CaptureSink;

// Runs one call and gives whether it succeeded; the record itself is checked elsewhere.
using Call = std::function<boost::asio::awaitable<bool>(const RemoteServices&, std::string uri)>;

struct CallCase {
  const char* name;
  RouteKind kind;
  const char* target;
  Call call;
  bool succeeds;  // the end of an unknown upload is refused, once it reaches the service
};

class MetadataCalls : public testing::ServiceFixture, public ::testing::WithParamInterface<CallCase> {};

// A base with trailing slashes loses all of them; the request carries the Authorization value,
// a JSON body and the Datadog headers of the span current when it is sent.
TEST_P(MetadataCalls, GoToTheTrimmedBaseWithTheirHeaders) {
  const auto& c = GetParam();
  const auto id = emulator->add_file("/d/f", "abc");
  auto services = make_services(emulator->base_url() + "//", emulator->graphql_url());
  const std::string uri = c.kind == RouteKind::get_signed_url ? std::to_string(id) : emulator->remote_uri("/d/f");
  auto capture = CaptureSink::install();
  ::testing::internal::CaptureStderr();  // the end of an unknown upload is refused, with a line
  (void)runtime.run(tracing::in_span(tracing::span("test:call"), c.call(services, uri)));
  ::testing::internal::GetCapturedStderr();

  auto sent = emulator->requests(c.kind);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, c.target);
  EXPECT_EQ(sent[0].header("Authorization"), "Zarnik-SDK-Token test-token");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  auto span = capture->span_named("test:call");
  ASSERT_TRUE(span);
  EXPECT_EQ(sent[0].header("x-datadog-parent-id"), std::to_string(span->context.span_id));
}

// The service closes the pooled connection as the call arrives on it, after the listing's
// whole answer: the call never reached the service, and each of these may go out twice without
// harm, so it is sent again on a new connection and reaches the service once.
TEST_P(MetadataCalls, CrossingTheServersCloseIsSentAgainOnANewConnection) {
  const auto& c = GetParam();
  const auto id = emulator->add_file("/d/f", "abc");
  const std::string uri = c.kind == RouteKind::get_signed_url ? std::to_string(id) : emulator->remote_uri("/d/f");
  emulator->push_fault(RouteKind::get_subtree, emulator::Fault::closing_after_answer());
  ASSERT_TRUE(runtime.run(get_subtree(services(), "/d")));

  ::testing::internal::CaptureStderr();
  const bool succeeded = runtime.run(c.call(services(), uri));
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(printed.find("end of stream"), std::string::npos) << printed;
  EXPECT_EQ(succeeded, c.succeeds) << printed;
  EXPECT_EQ(emulator->requests(c.kind).size(), 1u);
  EXPECT_EQ(emulator->connections_accepted(), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, MetadataCalls,
    ::testing::Values(
        CallCase{"get_signed_url", RouteKind::get_signed_url, "/vorn/get-signed-url",
                 [](const RemoteServices& services, std::string node) -> boost::asio::awaitable<bool> {
                   auto url = co_await get_signed_url(services, std::stoull(node));
                   co_return url.has_value();
                 },
                 true},
        CallCase{"start_upload", RouteKind::start_upload, "/vorn/start-upload",
                 [](const RemoteServices& services, std::string uri) -> boost::asio::awaitable<bool> {
                   StartUploadRequest request{uri, "application/octet-stream", 0, EventData::vorn_fuse()};
                   auto data = co_await start_upload(services, std::move(request));
                   co_return data.has_value();
                 },
                 true},
        CallCase{"end_upload", RouteKind::end_upload, "/vorn/end-upload",
                 [](const RemoteServices& services, std::string uri) -> boost::asio::awaitable<bool> {
                   EndUploadRequest request{uri, "no-such-upload", {}, EventData::vorn_fuse()};
                   auto data = co_await end_upload(services, std::move(request));
                   co_return data.has_value();
                 },
                 false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorn::rest
