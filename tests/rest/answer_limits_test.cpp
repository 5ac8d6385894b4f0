// Answers of the metadata service that never end (or run far past any real one) fail their
// call once the bound is reached, with one short line, instead of growing the process.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>

#include "http/test_server.hpp"
#include "rest/answer_limits.hpp"
#include "rest/get_subtree.hpp"
#include "rest/signed_url.hpp"
#include "rest/upload_calls.hpp"
#include "support/service_fixture.hpp"

namespace vorn::rest {
namespace {

using http::testing::Framing;
using http::testing::ReceivedRequest;
using http::testing::ServerReply;
using http::testing::TestServer;

using Call = std::function<boost::asio::awaitable<bool>(const RemoteServices&)>;

// One call to the service, the status the test server answers it with, and the byte bound its
// failure line must name.
struct LongAnswerCase {
  const char* name;
  int status;
  Call call;
  // The bound the call reads to: lowered for listings, whose own is a gibibyte.
  std::uint64_t bound;
};

// Lets gtest print a case by its name instead of its raw bytes.
std::ostream& operator<<(std::ostream& out, const LongAnswerCase& c) { return out << c.name; }

// 1048576 bytes: low enough to reach quickly, where the listing's own bound would take a gibibyte.
constexpr std::uint64_t kLowListingBound = 1 << 20;

class LongAnswers : public testing::ServiceFixture, public ::testing::WithParamInterface<LongAnswerCase> {};

TEST_P(LongAnswers, FailTheCallAtTheBoundWithOneShortLine) {
  const auto& c = GetParam();
  TestServer server([&](const ReceivedRequest&, int) {
    ServerReply reply;
    reply.status = c.status;
    // The answer runs one mebibyte past the bound; for the listing case, that is 2097152 bytes
    // sent against a bound of 1048576.
    reply.generated_length = c.bound + (1 << 20);
    reply.framing = Framing::Chunked;  // no length announced: only the bytes themselves tell
    return reply;
  });
  auto services = make_services(server.base_url(), server.base_url() + "/graphql");
  // Only the listing case's bound is lowered; the other cases name kMaxAnswerBytes.
  services.max_listing_bytes = kLowListingBound;

  ::testing::internal::CaptureStderr();
  const bool succeeded = runtime.run(c.call(services));
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(succeeded);
  // Staying under 1024 bytes shows the line does not quote the oversized body.
  EXPECT_LT(printed.size(), 1024u) << printed.substr(0, 1024);
  EXPECT_NE(printed.find("response body longer than " + std::to_string(c.bound) + " bytes"), std::string::npos)
      << printed.substr(0, 1024);
}

// The refused cases, answering 500 and 400, show the bound also holds for error answers, not only
// for successful ones.
INSTANTIATE_TEST_SUITE_P(
    Calls, LongAnswers,
    ::testing::Values(
        LongAnswerCase{"listing", 200,
                       [](const RemoteServices& services) -> boost::asio::awaitable<bool> {
                         co_return (co_await get_subtree(services, "/d")).has_value();
                       },
                       kLowListingBound},
        LongAnswerCase{"signed_url", 200,
                       [](const RemoteServices& services) -> boost::asio::awaitable<bool> {
                         co_return (co_await get_signed_url(services, 1)).has_value();
                       },
                       kMaxAnswerBytes},
        LongAnswerCase{"signed_url_refused", 500,
                       [](const RemoteServices& services) -> boost::asio::awaitable<bool> {
                         co_return (co_await get_signed_url(services, 1)).has_value();
                       },
                       kMaxAnswerBytes},
        LongAnswerCase{"start_upload", 200,
                       [](const RemoteServices& services) -> boost::asio::awaitable<bool> {
                         StartUploadRequest request{"zarnik://7.account/f", "application/octet-stream", 1,
                                                    EventData::vorn_fuse()};
                         co_return (co_await start_upload(services, std::move(request))).has_value();
                       },
                       kMaxAnswerBytes},
        LongAnswerCase{"end_upload_refused", 400,
                       [](const RemoteServices& services) -> boost::asio::awaitable<bool> {
                         EndUploadRequest request{"zarnik://7.account/f", "u", {}, EventData::vorn_fuse()};
                         co_return (co_await end_upload(services, std::move(request))).has_value();
                       },
                       kMaxAnswerBytes}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorn::rest
