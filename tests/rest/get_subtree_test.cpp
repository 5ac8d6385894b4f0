/*
 * Tests get_subtree against the emulated service that ServiceFixture provides: the request it
 * sends, how answer statuses map to errno values and retries, how an unparsable answer is reported
 * on standard error and as tracing events, failures to send, the tracing spans and the headers
 * they add, reuse of one connection, and the remote URI built from a path. Each test runs the call
 * to completion on the fixture's runtime through list. Faults pushed on the emulator beforehand
 * script the answers, and a CaptureSink installed before the call records its events and spans.
 */
#include "rest/get_subtree.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <utility>

#include "support/service_fixture.hpp"
#include "tracing/capture.hpp"

namespace vorn::rest {
namespace {

using emulator::Fault;
using emulator::RouteKind;
using tracing::CaptureSink;
using tracing::Level;

class GetSubtree : public testing::ServiceFixture {
 protected:
  // Runs the coroutine to completion on the fixture's runtime; the one-argument form uses the
  // fixture's own services.
  Expected<GetSubtreeResponse, Errno> list(const RemoteServices& svc, std::string path) {
    return runtime.run(get_subtree(svc, std::move(path)));
  }
  Expected<GetSubtreeResponse, Errno> list(std::string path) { return list(services(), std::move(path)); }
  // The listing of /a when the service answers 200 with `body`, and what it printed on standard
  // error.
  std::pair<Expected<GetSubtreeResponse, Errno>, std::string> list_answering(const std::string& body) {
    // The pushed fault answers the next listing with this status and body in place of the
    // emulator's own answer.
    emulator->push_fault(RouteKind::get_subtree, Fault::status(200, body));
    ::testing::internal::CaptureStderr();
    auto result = list("/a");
    return {std::move(result), ::testing::internal::GetCapturedStderr()};
  }

  // Counts every request the emulator received on the subtree route, retried ones included.
  std::uint64_t listings() const { return emulator->request_count(RouteKind::get_subtree); }
};

TEST_F(GetSubtree, ListsANodeAndItsChildren) {
  emulator->add_dir("/data");
  emulator->add_file("/data/b.txt", "bee");
  emulator->add_file("/data/a.txt", "a");
  auto result = list("/data");
  ASSERT_TRUE(result) << result.error();
  ASSERT_TRUE(result->parent_node);
  EXPECT_EQ(result->parent_node->name, "data");
  ASSERT_EQ(result->children.size(), 2u);
  auto requests = emulator->requests(RouteKind::get_subtree);
  ASSERT_EQ(requests.size(), 1u);
  // The body names the path as a remote URI under the fixture's account, and Authorization carries
  // the token after its scheme word.
  EXPECT_EQ(requests[0].body, R"({"path":"zarnik://7.account/data"})");
  EXPECT_EQ(requests[0].header("Authorization"), "Zarnik-SDK-Token test-token");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
}

// A path the emulator does not hold comes back as a success with no parent and no children, not as
// ENOENT.
TEST_F(GetSubtree, AbsentPathIsAnEmptyListing) {
  auto result = list("/nowhere");
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->parent_node);
  EXPECT_TRUE(result->children.empty());
}

struct StatusCase {
  const char* name;
  std::vector<unsigned> statuses;  // scripted answers, then the emulator's own
  int expected_errno;              // 0: a listing
  std::uint64_t requests;
};

class GetSubtreeStatus : public GetSubtree, public ::testing::WithParamInterface<StatusCase> {};

// Example: 429 and 504 are each retried and the emulator's own answer succeeds on the third
// request, while three 503s use all three attempts and give EIO with no fourth request. Each
// attempt logs one start event, so that count equals the request count.
TEST_P(GetSubtreeStatus, MapsStatusesAndRetries) {
  const auto& c = GetParam();
  for (unsigned s : c.statuses) emulator->push_fault(RouteKind::get_subtree, Fault::status(s));
  auto capture = CaptureSink::install();
  ::testing::internal::CaptureStderr();
  auto result = list("/");
  std::string stderr_text = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(listings(), c.requests);
  if (c.expected_errno == 0) {
    EXPECT_TRUE(result);
  } else {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.expected_errno);
  }
  EXPECT_EQ(stderr_text, "");  // status outcomes print nothing
  EXPECT_EQ(capture->events_with_message("fetch subtree start").size(), c.requests);
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, GetSubtreeStatus,
    ::testing::Values(StatusCase{"not_found", {404}, ENOENT, 1}, StatusCase{"forbidden", {403}, EACCES, 1},
                      StatusCase{"retry_then_ok", {503}, 0, 2},
                      StatusCase{"mixed_retryable_then_ok", {429, 504}, 0, 3},
                      StatusCase{"exhausted", {503, 503, 503}, EIO, 3}),
    [](const auto& info) { return std::string(info.param.name); });

// Each of the first two 503s is followed by a retry warning; the third ends the attempts, so it
// yields one exhausted event carrying attempt 3 instead of a third warning.
TEST_F(GetSubtree, ExhaustedRetriesWarnTwiceThenOnce) {
  for (int i = 0; i < 3; ++i) emulator->push_fault(RouteKind::get_subtree, Fault::status(503));
  auto capture = CaptureSink::install();
  EXPECT_FALSE(list("/"));
  auto retrying = capture->events_with_message("fetch subtree retrying after retryable status");
  ASSERT_EQ(retrying.size(), 2u);
  EXPECT_EQ(retrying[0].level, Level::Warn);
  auto exhausted = capture->events_with_message("fetch subtree exhausted retryable status");
  ASSERT_EQ(exhausted.size(), 1u);
  EXPECT_EQ(*tracing::find_field(exhausted[0].fields, "attempt"), tracing::FieldValue(std::int64_t{3}));
}

// The line quotes a long body only in part, cut at a character boundary, and says how much
// it left out.
TEST_F(GetSubtree, ParseLineQuotesALongBodyInPart) {
  struct Case {
    const char* name;
    std::string body;
    std::string quoted;
  };
  const std::string long_body = "<html>" + std::string(200'000, 'x');
  // A two-byte character across the cut: it is left out whole.
  const std::string wide_body = std::string(4095, 'a') + "\xC3\xA9" + std::string(10, 'b');
  // Example: the long body is 200006 bytes, so 4096 are quoted and 195910 left out; in wide_body
  // the two-byte character starts at byte 4095 and would end past 4096, so the cut moves back to
  // 4095 and 12 bytes are left out. A body of exactly 4096 bytes gets no suffix.
  const Case cases[] = {
      {"short body whole", "<html>", "<html>"},
      {"exactly the bound", std::string(4096, '<'), std::string(4096, '<')},
      {"long body cut", long_body, long_body.substr(0, 4096) + "... (195910 more bytes)"},
      {"cut before a character", wide_body, std::string(4095, 'a') + "... (12 more bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto capture = CaptureSink::install();
    auto [result, stderr_text] = list_answering(c.body);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), EIO);
    const std::string prefix = "failed to parse subtree for /a: ";
    ASSERT_TRUE(stderr_text.starts_with(prefix)) << stderr_text.substr(0, 200);
    const auto body_at = stderr_text.find("; body: ");
    ASSERT_NE(body_at, std::string::npos);
    // body_at + 8 skips past the "; body: " separator itself.
    EXPECT_EQ(stderr_text.substr(body_at + 8), c.quoted + "\n");
    // The event keeps the whole body.
    auto event = capture->event_with_message("fetch subtree response parse failed");
    ASSERT_TRUE(event);
    EXPECT_EQ(*tracing::find_field(event->fields, "body"), tracing::FieldValue(c.body));
  }
}

// A 401 answer is still parsed as a listing, and it fails on the missing children field; column 24
// is the closing brace of this 24-byte body.
TEST_F(GetSubtree, UnparsableErrorBodyPrintsTheParseLine) {
  const std::string body = R"({"error":"unauthorized"})";
  emulator->push_fault(RouteKind::get_subtree, Fault::status(401, body));
  auto capture = CaptureSink::install();
  ::testing::internal::CaptureStderr();
  auto result = list("/a");
  std::string stderr_text = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), EIO);
  EXPECT_EQ(stderr_text, "failed to parse subtree for /a: missing field `children` at line 1 column 24; body: " +
                             body + "\n");
  auto event = capture->event_with_message("fetch subtree response parse failed");
  ASSERT_TRUE(event);
  EXPECT_EQ(event->level, Level::Error);
  EXPECT_EQ(*tracing::find_field(event->fields, "body"), tracing::FieldValue(body));
  auto parse = capture->span_named("network:plinth.get_subtree.parse_body");
  ASSERT_TRUE(parse);
  EXPECT_EQ(*tracing::find_field(*parse, "body_len"), tracing::FieldValue(std::uint64_t{body.size()}));
  // The error event must be recorded inside the parse span, as its child.
  EXPECT_EQ(event->parent, parse->context.span_id);
}

// The body is read as text: each invalid UTF-8 sequence becomes U+FFFD before the reader sees
// it, in the listing's names as in the body that a failure quotes.
TEST_F(GetSubtree, InvalidUtf8IsReplacedBeforeReading) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::string body;
    std::string child_name;  // empty: the body fails to parse
    std::string quoted;
  };
  const std::string listing_start = R"({"parent_node":null,"children":[{"id":3,"name":")";
  const std::string listing_end = R"(","type":"obj"}]})";
  // Example: in the failing body, the two bytes of an unfinished three-byte character become one
  // three-byte replacement, so the 15-byte body is read as 16. A lone 0xFF and a cut-off 0xC3
  // likewise become one replacement each.
  const Case cases[] = {
      {"valid text", listing_start + "caf\xC3\xA9" + listing_end, "caf\xC3\xA9", ""},
      {"invalid byte in a name", listing_start + "bad\xFF" + listing_end, "bad" + r, ""},
      {"invalid bytes past a run of ASCII", listing_start + "abcdefghijklmnop\xC3" + listing_end,
       "abcdefghijklmnop" + r, ""},
      {"invalid bytes in a failing body", "<html>\xE2\x82</html>", "", "<html>" + r + "</html>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto capture = CaptureSink::install();
    auto [result, stderr_text] = list_answering(c.body);
    if (!c.child_name.empty()) {
      ASSERT_TRUE(result) << result.error();
      ASSERT_EQ(result->children.size(), 1u);
      EXPECT_EQ(result->children[0].name, c.child_name);
      continue;
    }
    ASSERT_FALSE(result);
    auto event = capture->event_with_message("fetch subtree response parse failed");
    ASSERT_TRUE(event);
    EXPECT_EQ(*tracing::find_field(event->fields, "body"), tracing::FieldValue(c.quoted));
    EXPECT_TRUE(stderr_text.ends_with("; body: " + c.quoted + "\n")) << stderr_text;
    auto parse = capture->span_named("network:plinth.get_subtree.parse_body");
    ASSERT_TRUE(parse);
    // body_len measures the text after replacement, so it equals the quoted size and not the bytes
    // received.
    EXPECT_EQ(*tracing::find_field(*parse, "body_len"), tracing::FieldValue(std::uint64_t{c.quoted.size()}));
  }
}

// A request that cannot be sent, whether nothing listens or the request cannot even be built:
// EIO at once, one error event and one standard-error line, no retry.
struct SendFailureCase {
  const char* name;
  bool service_gone;
  std::size_t token_bytes;
  const char* line_start;
};

class GetSubtreeSendFailure : public GetSubtree, public ::testing::WithParamInterface<SendFailureCase> {};

TEST_P(GetSubtreeSendFailure, FailsAtOnceWithOneLine) {
  const auto& c = GetParam();
  const auto port = emulator->port();
  // Resetting stops the emulator, so its old port refuses connections while svc still points at
  // it.
  if (c.service_gone) emulator.reset();  // nothing listens on the port any more
  auto svc = make_services("http://127.0.0.1:" + std::to_string(port), "http://127.0.0.1/graphql");
  // Example: the scheme word and its space are 17 bytes, so 65600 token bytes make a 65617-byte
  // header, over the 65533 allowed, and the request fails while it is built.
  svc.auth_value = "Zarnik-SDK-Token " + std::string(c.token_bytes, 't');
  auto capture = CaptureSink::install();
  ::testing::internal::CaptureStderr();
  auto result = list(svc, "/x");
  std::string stderr_text = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), EIO);
  EXPECT_TRUE(stderr_text.starts_with(c.line_start)) << stderr_text;
  EXPECT_EQ(std::count(stderr_text.begin(), stderr_text.end(), '\n'), 1);
  // A run of 100 t's could only come from the header's value, which neither failure may print.
  EXPECT_EQ(stderr_text.find(std::string(100, 't')), std::string::npos) << "the token was printed";
  // A single start event shows a send failure is not retried.
  EXPECT_EQ(capture->events_with_message("fetch subtree start").size(), 1u);
  auto failed = capture->event_with_message("fetch subtree request failed");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->level, Level::Error);
  // The emulator is still running only in the oversized-token case, where it must have received
  // nothing.
  if (emulator) {
    EXPECT_EQ(emulator->requests().size(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GetSubtreeSendFailure,
    ::testing::Values(SendFailureCase{"refused_connection", true, 10, "failed to fetch subtree for /x: "},
                      SendFailureCase{"oversized_token", false, 65'600,
                                      "failed to fetch subtree for /x: invalid request: value of header "
                                      "Authorization too long (65617 bytes, at most 65533)\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(GetSubtree, SpansNestAndTheSendStepCarriesDatadogHeaders) {
  auto capture = CaptureSink::install();
  ASSERT_TRUE(list("/"));
  auto call = capture->span_named("network:plinth.get_subtree");
  ASSERT_TRUE(call);
  EXPECT_EQ(*tracing::find_field(*call, "path"), tracing::FieldValue(std::string("/")));
  for (const char* step : {"network:plinth.get_subtree.build_request", "network:plinth.get_subtree.send",
                           "network:plinth.get_subtree.read_body", "network:plinth.get_subtree.parse_body"}) {
    auto s = capture->span_named(step);
    ASSERT_TRUE(s) << step;
    EXPECT_TRUE(CaptureSink::is_child(*s, *call)) << step;
  }
  auto send = capture->span_named("network:plinth.get_subtree.send");
  auto request = emulator->requests(RouteKind::get_subtree).at(0);
  // The parent id the service sees is the send step's span id, not the id of the whole call's
  // span.
  EXPECT_EQ(request.header("x-datadog-parent-id"), std::to_string(send->context.span_id));
  EXPECT_FALSE(request.header("x-datadog-trace-id").empty());
  EXPECT_EQ(request.header("x-datadog-sampling-priority"), "1");
  auto response = capture->event_with_message("fetch subtree response");
  ASSERT_TRUE(response);
  EXPECT_EQ(*tracing::find_field(response->fields, "http.status_code"), tracing::FieldValue(std::int64_t{200}));
}

// No CaptureSink is installed here, and without one the request carries no trace headers.
TEST_F(GetSubtree, WithoutTelemetryNoDatadogHeaders) {
  ASSERT_TRUE(list("/"));
  EXPECT_FALSE(emulator->requests(RouteKind::get_subtree).at(0).has("x-datadog-trace-id"));
}

// A hundred listings in turn use one accepted connection; after the emulator closes it while idle,
// the next listing must open a second connection instead of failing.
TEST_F(GetSubtree, SequentialListingsShareOneConnectionAndSurviveIdleClose) {
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(list("/"));
  EXPECT_EQ(emulator->connections_accepted(), 1u);
  EXPECT_EQ(emulator->close_idle_connections(), 1u);
  EXPECT_TRUE(list("/"));
  EXPECT_EQ(emulator->connections_accepted(), 2u);
}

// The service closes the connection as the next listing arrives on it, after a whole answer
// that said keep-alive: the listing is sent again on a new connection, with nothing printed.
TEST_F(GetSubtree, ListingCrossingTheServersCloseIsSentAgain) {
  emulator->add_file("/a/f", "x");
  // The fault applies to the listing of "/", which is answered whole before its connection closes;
  // the emulator counts just two listings, so the send that met the closed connection never
  // reached it.
  emulator->push_fault(RouteKind::get_subtree, Fault::closing_after_answer());
  ASSERT_TRUE(list("/"));
  ::testing::internal::CaptureStderr();
  auto result = list("/a");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(result) << result.error();
  ASSERT_EQ(result->children.size(), 1u);
  EXPECT_EQ(listings(), 2u);
  EXPECT_EQ(emulator->connections_accepted(), 2u);
}

TEST_F(GetSubtree, TrailingSlashesOfTheBaseAreIgnored) {
  auto svc = make_services(emulator->base_url() + "//", emulator->graphql_url());
  ASSERT_TRUE(list(svc, "/"));
  // Example: a base ending in "//" still gives the target /fuse/get-subtree, with a single slash.
  EXPECT_EQ(emulator->requests(RouteKind::get_subtree).at(0).target, "/fuse/get-subtree");
}

TEST(RemoteUri, StripsLeadingSlashesOnly) {
  struct Case {
    const char* path;
    const char* uri;
  } cases[] = {{"/", "zarnik://42.account/"},
               {"/a/b", "zarnik://42.account/a/b"},
               {"//a/", "zarnik://42.account/a/"},
               {"//x y/", "zarnik://42.account/x y/"},
               {"/d/%20é", "zarnik://42.account/d/%20é"}};
  testing::TestRuntime runtime(1);
  // The 42 passed last appears in each URI before ".account"; the cases show that only leading
  // slashes are removed, while trailing slashes, spaces, percent signs and non-ASCII letters pass
  // unchanged.
  RemoteServices svc{"", "", "", "", http::HttpClient(runtime.executor()), 42};
  for (const auto& c : cases) EXPECT_EQ(remote_uri(svc, c.path), c.uri) << c.path;
}

}  // namespace
}  // namespace vorn::rest
