// The account query against the service emulator: every outcome's value or exact message, and
// the one immediate resend after a send that got no response.
#include "gql_api/workspace_id.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "support/service_fixture.hpp"
#include "tracing/capture.hpp"

namespace vorn::gql_api {
namespace {

using emulator::Fault;
using emulator::RouteKind;

// The largest value that both the integer and the string form of the id may carry.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// fetch runs fetch_workspace_id to completion on the fixture's runtime, with the client, GraphQL
// URL and authorization value taken from services(). queries() counts the GraphQL requests the
// emulator has seen, so a retry shows up as a count above one.
class WorkspaceId : public testing::ServiceFixture {
 protected:
  Expected<std::uint64_t, std::string> fetch() {
    return runtime.run(fetch_workspace_id(services().client, services().gql_url, services().auth_value));
  }
  std::uint64_t queries() const { return emulator->request_count(RouteKind::graphql); }
};

// id_json is inserted raw. Callers pass quotes for a string id and bare digits for an integer:
// account_body("4812") gives {"data":{"accountInfoCurrent":{"id":4812}}}.
std::string account_body(std::string_view id_json) {
  return R"({"data":{"accountInfoCurrent":{"id":)" + std::string(id_json) + "}}}";
}

// A set value means success is expected; otherwise message is the whole error text, compared
// exactly.
struct FetchCase {
  const char* name;
  unsigned status;
  std::string body;
  std::optional<std::uint64_t> value;
  std::string message;  // when no value
};

class WorkspaceIdAnswer : public WorkspaceId, public ::testing::WithParamInterface<FetchCase> {};

// One faulted reply with this status and body is queued before the fetch. The outcome must come
// back through the result alone: nothing on stderr and no tracing events or spans captured.
TEST_P(WorkspaceIdAnswer, GivesTheIdOrTheExactMessage) {
  const auto& c = GetParam();
  emulator->push_fault(RouteKind::graphql, Fault::status(c.status, c.body));
  auto capture = tracing::CaptureSink::install();
  ::testing::internal::CaptureStderr();
  auto result = fetch();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");  // failures are returned, not printed
  EXPECT_TRUE(capture->events().empty());
  EXPECT_TRUE(capture->spans().empty());
  if (c.value) {
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, *c.value);
  } else {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.message);
  }
  EXPECT_EQ(queries(), 1u);  // an answer of any kind is never retried
}

// The cases show the order of checks. A non-success status fails first, with the reason phrase (or
// <unknown status code> for 599) and the body; there the byte 0xff is replaced by the three bytes
// shown instead of being rejected. Next the body is parsed, and any parse failure, an integer id
// beyond 64 bits included, gets the "failed to parse" prefix. Then data and the account must be
// present. Only then is a string id converted, so its failures carry the "invalid workspace id"
// text.
INSTANTIATE_TEST_SUITE_P(
    Answers, WorkspaceIdAnswer,
    ::testing::Values(
        FetchCase{"integer", 200, account_body("4812"), 4812, ""},
        FetchCase{"string", 200, account_body(R"("4812")"), 4812, ""},
        FetchCase{"string_with_plus", 200, account_body(R"("+4812")"), 4812, ""},
        FetchCase{"string_largest", 200, account_body(R"("18446744073709551615")"), kMax, ""},
        FetchCase{"integer_largest", 200, account_body("18446744073709551615"), kMax, ""},
        FetchCase{"string_negative", 200, account_body(R"("-4812")"), std::nullopt,
                  "invalid workspace id -4812: invalid digit found in string"},
        FetchCase{"string_empty", 200, account_body(R"("")"), std::nullopt,
                  "invalid workspace id : cannot parse integer from empty string"},
        FetchCase{"string_too_large", 200, account_body(R"("18446744073709551616")"), std::nullopt,
                  "invalid workspace id 18446744073709551616: number too large to fit in target type"},
        // A bad integer fails the whole answer, not the id conversion.
        FetchCase{"integer_too_large", 200, account_body("18446744073709551616"), std::nullopt,
                  "failed to parse BasicInfo GraphQL response: data did not match any variant of untagged enum GqlId "
                  "at line 1 column 57"},
        FetchCase{"integer_fraction", 200, account_body("4812.0"), std::nullopt,
                  "failed to parse BasicInfo GraphQL response: data did not match any variant of untagged enum GqlId "
                  "at line 1 column 43"},
        FetchCase{"integer_negative", 200, account_body("-4812"), std::nullopt,
                  "failed to parse BasicInfo GraphQL response: data did not match any variant of untagged enum GqlId "
                  "at line 1 column 42"},
        FetchCase{"id_missing", 200, R"({"data":{"accountInfoCurrent":{}}})", std::nullopt,
                  "failed to parse BasicInfo GraphQL response: missing field `id` at line 1 column 32"},
        FetchCase{"empty_body", 200, "", std::nullopt,
                  "failed to parse BasicInfo GraphQL response: EOF while parsing a value at line 1 column 0"},
        // Errors are looked at before data.
        FetchCase{"errors_with_data", 200,
                  R"({"data":{"accountInfoCurrent":{"id":4812}},"errors":[{"message":"token \"x\" expired"},)"
                  R"({"message":"second"}]})",
                  std::nullopt, R"(BasicInfo GraphQL returned 2 error(s): ["token \"x\" expired", "second"])"},
        FetchCase{"data_null", 200, R"({"data":null})", std::nullopt, "BasicInfo GraphQL response was missing data"},
        FetchCase{"data_absent", 200, R"({"extensions":{}})", std::nullopt,
                  "BasicInfo GraphQL response was missing data"},
        FetchCase{"account_absent", 200, R"({"data":{}})", std::nullopt,
                  "BasicInfo GraphQL response was missing accountInfoCurrent"},
        FetchCase{"account_null", 200, R"({"data":{"accountInfoCurrent":null}})", std::nullopt,
                  "BasicInfo GraphQL response was missing accountInfoCurrent"},
        FetchCase{"unauthorized", 401, R"({"error":"invalid token"})", std::nullopt,
                  R"(BasicInfo GraphQL request failed with 401 Unauthorized: {"error":"invalid token"})"},
        FetchCase{"unknown_status", 599, "x\xff", std::nullopt,
                  "BasicInfo GraphQL request failed with 599 <unknown status code>: x\xef\xbf\xbd"}),
    [](const auto& info) { return std::string(info.param.name); });

// With no fault queued, the emulator answers with its own account id. The single POST carries the
// BasicInfo query with empty variables, the token after the SDK token scheme, and a JSON content
// type.
TEST_F(WorkspaceId, AsksWithTheBasicInfoQueryAndTheToken) {
  auto result = fetch();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, emulator->account_id());
  const auto requests = emulator->requests(RouteKind::graphql);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body,
            R"({"query":"query BasicInfo {\n  accountInfoCurrent {\n    id\n  }\n}","variables":{}})");
  EXPECT_EQ(requests[0].header("Authorization"), "Zarnik-SDK-Token test-token");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_FALSE(requests[0].has("x-datadog-trace-id"));  // no span exists before telemetry
}

// A dropped connection counts as a failed send. The one resend repeats the body and headers
// exactly, and its answer is used as if it had been the first.
TEST_F(WorkspaceId, AFailedSendIsRepeatedOnceAndTheSecondAnswerCounts) {
  emulator->push_fault(RouteKind::graphql, Fault::drop_connection());
  emulator->push_fault(RouteKind::graphql, Fault::status(200, account_body(R"("4812")")));
  auto result = fetch();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, 4812u);
  const auto requests = emulator->requests(RouteKind::graphql);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].body, requests[0].body);
  EXPECT_EQ(requests[1].headers, requests[0].headers);
}

// Two drops use up the single resend. The message starts with the second failure's text and ends
// with the first failure's text after the middle marker; the two size checks require both texts to
// be non-empty.
TEST_F(WorkspaceId, TwoFailedSendsNameBothFailures) {
  emulator->push_fault(RouteKind::graphql, Fault::drop_connection());
  emulator->push_fault(RouteKind::graphql, Fault::drop_connection());
  auto result = fetch();
  ASSERT_FALSE(result);
  const std::string& message = result.error();
  const std::string head = "BasicInfo GraphQL request failed after retry: ";
  const std::string middle = "; first attempt failed: BasicInfo GraphQL request failed: ";
  ASSERT_TRUE(message.starts_with(head)) << message;
  const auto at = message.find(middle);
  ASSERT_NE(at, std::string::npos) << message;
  EXPECT_GT(at, head.size()) << "the second failure's text is missing: " << message;
  EXPECT_GT(message.size(), at + middle.size()) << "the first failure's text is missing: " << message;
  EXPECT_EQ(queries(), 2u);
}

}  // namespace
}  // namespace vorn::gql_api
