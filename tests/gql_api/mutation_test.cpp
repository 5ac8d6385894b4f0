// Mutations against the service emulator: the errno of every kind of answer, the lines and
// events of each failure, the request on the wire, and real changes to the emulator's tree.
#include "gql_api/mutation.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

#include "http/test_server.hpp"
#include "json/writer.hpp"
#include "rest/answer_limits.hpp"
#include "rest/get_subtree.hpp"
#include "support/service_fixture.hpp"
#include "tracing/capture.hpp"

namespace vorn::gql_api {
namespace {

using emulator::Fault;
using emulator::RouteKind;
using rest::PathVars;
using tracing::CaptureSink;
using tracing::FieldValue;
using tracing::Level;

// A 200-style GraphQL error document: {"data":null,"errors":[{"message":..},..]}.
std::string errors_body(std::initializer_list<std::string_view> messages) {
  // Each message becomes its own object in the "errors" array, in the order given, so
  // errors_body({"a", "b"}) yields two entries with "a" first; the mapping tests below depend on
  // that order.
  json::Writer w;
  w.begin_object().key("data").null().key("errors").begin_array();
  for (auto m : messages) w.begin_object().key("message").string(m).end_object();
  w.end_array().end_object();
  return w.take();
}

// Fixture shared by every mutation test here; the runtime, emulator and services come from
// ServiceFixture.
class Mutation : public testing::ServiceFixture {
 protected:
  Errno run_mutation(std::string_view operation, const PathVars& vars) {
    // The query text is always the mkdir one, whatever `operation` says, so only the operation
    // name chooses which error rows apply and which name appears in printed lines.
    return runtime.run(mutation(services(), operation, kMkdir.query, vars));
  }
  // Turns an emulator path into the remote form that the mutation variables carry.
  std::string uri(std::string_view path) const { return emulator->remote_uri(path); }
};

// An answer that runs far past any real one, with no length announced, fails the mutation at
// the bound with one short line, whether it is a success or a refusal.
class LongMutationAnswer : public Mutation, public ::testing::WithParamInterface<int> {};

// Runs once per status in the instantiation below, so the bound must hold for a success answer and
// for a refusal alike.
TEST_P(LongMutationAnswer, FailsAtTheBoundWithOneShortLine) {
  http::testing::TestServer server([](const http::testing::ReceivedRequest&, int) {
    http::testing::ServerReply reply;
    reply.status = GetParam();
    // The body runs 1 MiB past the bound, so a client that read to the end would take in far more
    // than the limit allows.
    reply.generated_length = rest::kMaxAnswerBytes + (1 << 20);
    // Chunked framing announces no length up front, so the client can only find the overflow by
    // counting bytes as they arrive.
    reply.framing = http::testing::Framing::Chunked;
    return reply;
  });
  // Both the REST base and the GraphQL endpoint point at the test server, not at the emulator, so
  // the oversized answer is the only one the mutation can get.
  auto services = make_services(server.base_url(), server.base_url() + "/graphql");

  ::testing::internal::CaptureStderr();
  const Errno result = runtime.run(mutation(services, "mkdir", kMkdir.query, PathVars{uri("/d")}));
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(result, EIO);
  // The 1024-byte cap shows that none of the oversized body is echoed; the substr keeps a failure
  // message short as well.
  EXPECT_LT(printed.size(), 1024u) << printed.substr(0, 1024);
  EXPECT_NE(printed.find("longer than " + std::to_string(rest::kMaxAnswerBytes) + " bytes"), std::string::npos)
      << printed.substr(0, 1024);
}

// 200 and 500 are the two kinds of answer the bound must cut short.
INSTANTIATE_TEST_SUITE_P(Statuses, LongMutationAnswer, ::testing::Values(200, 500));

// ---- the errno of each answer -------------------------------------------------------------

struct AnswerCase {
  // Also the test-name suffix chosen by the lambda at the end of the instantiation, so each name
  // must be unique and use only letters, digits and underscores.
  const char* name;
  const char* operation;
  // Passed to Fault::status, so it can be any HTTP status, including the 201 and 404 below.
  unsigned status;
  std::string body;
  // 0 means the mutation succeeded; any other value is the errno it must return.
  Errno expected;
};

class MutationAnswer : public Mutation, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(MutationAnswer, MapsToErrno) {
  const auto& c = GetParam();
  // Queues one faulted answer on the GraphQL route; the mutation under test receives it in place
  // of the emulator's normal answer.
  emulator->push_fault(RouteKind::graphql, Fault::status(c.status, c.body));
  ::testing::internal::CaptureStderr();
  const Errno result = run_mutation(c.operation, PathVars{uri("/x/")});
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(result, c.expected);
  // Exactly one request even for a 500 or an unparsable body shows that no answer kind triggers a
  // second attempt.
  EXPECT_EQ(emulator->request_count(RouteKind::graphql), 1u);  // never retried
}

// The rows show that "Permission denied" matches as a prefix for any operation, while every other
// row needs an exact, case-sensitive match in the operation's own table, that only the first error
// is read, and that any 2xx with an empty or absent errors array counts as success.
INSTANTIATE_TEST_SUITE_P(
    Answers, MutationAnswer,
    ::testing::Values(
        AnswerCase{"mkdir_parent_missing", "mkdir", 200, errors_body({"Parent directory does not exist"}), ENOENT},
        AnswerCase{"mkdir_exists", "mkdir", 200, errors_body({"Node already exists"}), EEXIST},
        AnswerCase{"rmdir_node_not_empty", "rmdir", 200, errors_body({"Node is not empty"}), ENOTEMPTY},
        AnswerCase{"rmdir_directory_not_empty", "rmdir", 200, errors_body({"Directory is not empty"}), ENOTEMPTY},
        AnswerCase{"rmdir_not_a_directory", "rmdir", 200, errors_body({"Node is not a directory"}), ENOTDIR},
        AnswerCase{"rmdir_missing", "rmdir", 200, errors_body({"Node does not exist or signer lacks permissions"}),
                   ENOENT},
        AnswerCase{"unlink_not_a_file", "unlink", 200, errors_body({"Node is not a file"}), EISDIR},
        AnswerCase{"unlink_account_root", "unlink", 200, errors_body({"Refusing to remove account_root"}), EISDIR},
        AnswerCase{"unlink_missing", "unlink", 200,
                   errors_body({"Node does not exist or signer lacks permissions"}), ENOENT},
        AnswerCase{"rename_destination_not_empty", "rename", 200, errors_body({"Destination node is not empty"}),
                   ENOTEMPTY},
        AnswerCase{"rename_own_parent", "rename", 200, errors_body({"Refusing to make node its own parent"}), EINVAL},
        AnswerCase{"rename_under_object", "rename", 200, errors_body({"Refusing to parent node to an object node"}),
                   ENOTDIR},
        AnswerCase{"rename_source_missing", "rename", 200,
                   errors_body({"Source node does not exist or signer lacks permissions"}), ENOENT},
        AnswerCase{"rename_onto_directory", "rename", 200,
                   errors_body({"Destination node is a directory but source node is not"}), EISDIR},
        AnswerCase{"rename_destination_parent_missing", "rename", 200,
                   errors_body({"Destination parent node does not exist or signer lacks permissions"}), ENOENT},
        // "Permission denied" comes first and holds for any operation name.
        AnswerCase{"permission_denied_exact", "unlink", 200, errors_body({"Permission denied"}), EACCES},
        AnswerCase{"permission_denied_with_detail", "rmdir", 200, errors_body({"Permission denied: node is read-only"}),
                   EACCES},
        AnswerCase{"permission_denied_unknown_operation", "chmod", 200, errors_body({"Permission denied"}), EACCES},
        AnswerCase{"permission_denied_lower_case", "mkdir", 200, errors_body({"permission denied"}), EIO},
        AnswerCase{"permission_denied_cut_short", "mkdir", 200, errors_body({"Permission denie"}), EIO},
        // Exact matches only, and only in the operation's own rows.
        AnswerCase{"trailing_period", "mkdir", 200, errors_body({"Node already exists."}), EIO},
        AnswerCase{"trailing_line_feed", "mkdir", 200, errors_body({"Node already exists\n"}), EIO},
        AnswerCase{"trailing_blank", "mkdir", 200, errors_body({"Node already exists "}), EIO},
        AnswerCase{"other_case", "mkdir", 200, errors_body({"node already exists"}), EIO},
        AnswerCase{"message_of_another_operation", "rmdir", 200, errors_body({"Node already exists"}), EIO},
        AnswerCase{"operation_outside_the_table", "chmod", 200, errors_body({"Node already exists"}), EIO},
        // Only the first error counts.
        AnswerCase{"second_error_would_match", "rmdir", 200, errors_body({"boom", "Node is not empty"}), EIO},
        AnswerCase{"first_error_matches", "rmdir", 200, errors_body({"Node is not empty", "boom"}), ENOTEMPTY},
        // A non-2xx answer is never read as GraphQL.
        AnswerCase{"server_error_with_error_document", "mkdir", 500, errors_body({"Node already exists"}), EIO},
        AnswerCase{"not_found_with_permission_denied", "mkdir", 404, errors_body({"Permission denied"}), EIO},
        AnswerCase{"empty_2xx_body", "mkdir", 200, "", EIO},
        AnswerCase{"2xx_body_not_json", "mkdir", 200, "<html>ok</html>", EIO},
        AnswerCase{"errors_null", "mkdir", 200, R"({"data":{},"errors":null})", EIO},
        AnswerCase{"error_without_message", "mkdir", 200, R"({"errors":[{"path":["vornMkdirNoParents"]}]})", EIO},
        AnswerCase{"data_without_errors", "mkdir", 200, R"({"data":{"vornMkdirNoParents":{"clientMutationId":null}}})",
                   0},
        AnswerCase{"empty_errors_other_keys", "mkdir", 201, R"({"data":null,"errors":[],"extensions":{"cost":[1]}})",
                   0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- what each failure reports ------------------------------------------------------------

struct ReportCase {
  const char* name;
  const char* operation;
  Fault fault;
  // Compared whole unless line_is_prefix is set, when only its start must match.
  std::string line;          // the standard-error output (a prefix when `line_is_prefix`)
  bool line_is_prefix;
  // Null skips the event checks, though the response-event count is still checked.
  const char* event;         // the event that reports the outcome, or null
  Level level;
  // Expected fields of that event by name; a default FieldValue (monostate) only requires the
  // field to exist, without checking its value.
  std::vector<std::pair<const char*, FieldValue>> fields;
  Errno expected;
};

class MutationReport : public Mutation, public ::testing::WithParamInterface<ReportCase> {};

TEST_P(MutationReport, PrintsOneLineAndRecordsOneEventInsideTheSpan) {
  const auto& c = GetParam();
  emulator->push_fault(RouteKind::graphql, c.fault);
  // Installed before the run so the span and every event raised during the mutation are recorded.
  auto capture = CaptureSink::install();
  ::testing::internal::CaptureStderr();
  const Errno result = run_mutation(c.operation, PathVars{uri("/x/")});
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(result, c.expected);

  // Prefix mode is for errors whose tail is the client's own text, which varies; it must still be
  // one line, with exactly one newline and that newline last.
  if (c.line_is_prefix) {
    EXPECT_TRUE(err.starts_with(c.line)) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_TRUE(err.ends_with("\n"));
  } else {
    EXPECT_EQ(err, c.line);
  }

  // The span's target, endpoint and operation field are checked the same way in every case,
  // whatever the fault.
  auto span = capture->span_named("network:gql.mutation");
  ASSERT_TRUE(span);
  EXPECT_EQ(span->target, "vorn_fuse::gql_api");
  EXPECT_EQ(*tracing::find_field(*span, "endpoint"), FieldValue(emulator->graphql_url()));
  ASSERT_NE(tracing::find_field(*span, "operation"), nullptr);
  // The operation field must be present but hold an empty value.
  EXPECT_EQ(*tracing::find_field(*span, "operation"), FieldValue());  // declared, never filled
  // Every captured event, not only the expected one, must carry the module's target and sit
  // directly under the mutation span.
  for (const auto& e : capture->events()) {
    EXPECT_EQ(e.target, "vorn_fuse::gql_api") << e.message;
    EXPECT_EQ(e.parent, span->context.span_id) << e.message;
  }

  if (c.event) {
    auto event = capture->event_with_message(c.event);
    ASSERT_TRUE(event) << c.event;
    EXPECT_EQ(event->level, c.level);
    // An exact count, so an event that gains an unexpected field fails here even when all the
    // listed fields match.
    EXPECT_EQ(event->fields.size(), c.fields.size());
    for (const auto& [name, value] : c.fields) {
      const FieldValue* got = tracing::find_field(*event, name);
      ASSERT_NE(got, nullptr) << name;
      // A monostate in the table acts as a wildcard: the field must be there, but any value
      // passes.
      if (!std::holds_alternative<std::monostate>(value)) {
        EXPECT_EQ(*got, value) << name;
      }
    }
  }
  // Only an exchange that got an answer records the response event.
  const bool answered = !c.fault.drop;
  EXPECT_EQ(capture->events_with_message("GraphQL mutation response").size(), answered ? 1u : 0u);
}

// The first message holds quotes, the second a backslash and a newline, so the printed list must
// show all three escaped and the report still fits on one line.
const std::string kTwoMessages = errors_body({"a \"quoted\" word", "back\\slash\nnext"});

// Each row pairs a fault with the exact line and the one event it must produce; the 599 row checks
// that an invalid UTF-8 byte becomes the UTF-8 replacement character in both the printed line and
// the body field.
INSTANTIATE_TEST_SUITE_P(
    Reports, MutationReport,
    ::testing::Values(
        // The client's own error text follows the colon; any text will do.
        ReportCase{"connection_dropped", "mkdir", Fault::drop_connection(), "failed to execute mkdir GraphQL mutation: ",
                   true, "GraphQL mutation request failed", Level::Error, {{"error", FieldValue()}}, EIO},
        ReportCase{"server_error", "rmdir", Fault::status(500, "oops"),
                   "rmdir GraphQL mutation failed with 500 Internal Server Error: oops\n", false,
                   "GraphQL mutation returned unsuccessful status", Level::Warn,
                   {{"http.status_code", FieldValue(std::int64_t{500})}, {"body", FieldValue(std::string("oops"))}},
                   EIO},
        ReportCase{"unknown_status_invalid_utf8", "unlink", Fault::status(599, "bad\xff"),
                   "unlink GraphQL mutation failed with 599 <unknown status code>: bad\xef\xbf\xbd\n", false,
                   "GraphQL mutation returned unsuccessful status", Level::Warn,
                   {{"http.status_code", FieldValue(std::int64_t{599})},
                    {"body", FieldValue(std::string("bad\xef\xbf\xbd"))}},
                   EIO},
        ReportCase{"unparsable_answer", "rename", Fault::status(200, R"({"errors":null})"),
                   "failed to parse rename GraphQL mutation response: invalid type: null, expected a sequence at line 1 "
                   "column 14\n",
                   false, "GraphQL mutation response parse failed", Level::Error,
                   {{"error", FieldValue(std::string("invalid type: null, expected a sequence at line 1 column 14"))}},
                   EIO},
        ReportCase{"errors_listed", "rmdir", Fault::status(200, kTwoMessages),
                   "rmdir GraphQL mutation returned 2 error(s): [\"a \\\"quoted\\\" word\", \"back\\\\slash\\nnext\"]\n",
                   false, "GraphQL mutation returned errors", Level::Warn,
                   {{"error_count", FieldValue(std::uint64_t{2})}, {"errno", FieldValue(std::int64_t{EIO})}}, EIO},
        ReportCase{"success", "mkdir", Fault::status(200, R"({"data":{}})"), "", false, "GraphQL mutation response",
                   Level::Info, {{"http.status_code", FieldValue(std::int64_t{200})}}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Runs on the emulator with no fault, so the mutation succeeds and its one request can be
// inspected.
TEST_F(Mutation, RequestCarriesTheAuthorizationJsonAndTheSpansDatadogHeaders) {
  auto capture = CaptureSink::install();
  // Uses the overload that takes a whole MutationText, so the operation and the query come from
  // the same constant.
  ASSERT_EQ(runtime.run(mutation(services(), kMkdir, PathVars{uri("/made/")})), 0);
  const auto requests = emulator->requests(RouteKind::graphql);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/graphql");
  EXPECT_EQ(requests[0].header("Authorization"), "Zarnik-SDK-Token test-token");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  auto span = capture->span_named("network:gql.mutation");
  ASSERT_TRUE(span);
  // The parent-id header must equal the mutation span's id in decimal, which ties the request on
  // the wire to that span.
  EXPECT_EQ(requests[0].header("x-datadog-parent-id"), std::to_string(span->context.span_id));
}

// ---- real changes to the tree -------------------------------------------------------------

struct TreeCase {
  const char* name;
  // Takes the emulator as well as the services, although the send helper below ignores it.
  std::function<boost::asio::awaitable<Errno>(const rest::RemoteServices&, const emulator::Emulator&)> send;
  // Compared byte for byte with the request body, so whitespace in the query and the order of the
  // variables both matter.
  std::string body;  // the exact request body, with account 7
  Errno expected;
  // A path is present when its listing reports a parent node.
  std::vector<const char*> present;  // paths the listing then shows
  std::vector<const char*> absent;   // paths it no longer shows
};

class MutationTree : public Mutation, public ::testing::WithParamInterface<TreeCase> {};

// Every case starts from the same tree: /d holding an empty directory and a directory with one
// file, plus /e as a rename target.
TEST_P(MutationTree, ChangesWhatALaterListingShows) {
  const auto& c = GetParam();
  emulator->add_dir("/d");
  emulator->add_dir("/d/empty");
  emulator->add_dir("/d/full");
  emulator->add_file("/d/full/f.txt", "body");
  emulator->add_dir("/e");

  ::testing::internal::CaptureStderr();
  // The stderr output is discarded; only the errno, the request and the later listings are
  // checked.
  const Errno result = runtime.run(c.send(services(), *emulator));
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(result, c.expected);
  const auto requests = emulator->requests(RouteKind::graphql);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, c.body);

  // The listing call itself must succeed for absent paths too; a path counts as gone only when a
  // successful listing reports no parent node, so a failed listing fails the test rather than
  // counting as absent.
  auto listed = [&](const char* path) {
    auto listing = runtime.run(rest::get_subtree(services(), path));
    EXPECT_TRUE(listing) << path;
    return listing && listing->parent_node.has_value();
  };
  for (const char* path : c.present) EXPECT_TRUE(listed(path)) << path;
  for (const char* path : c.absent) EXPECT_FALSE(listed(path)) << path;
}

// Builds the callable a TreeCase stores and runs later inside the test.
template <class Vars>
auto send(const MutationText& text, Vars vars) {
  // The text is captured by reference and the vars by value, so the MutationText passed in must
  // outlive the returned callable.
  return [&text, vars](const rest::RemoteServices& svc, const emulator::Emulator&) {
    return mutation(svc, text, vars);
  };
}

// Successful cases check both the new state and a nearby path that must survive; the refused cases
// return the mapped errno and leave every listed path in place.
INSTANTIATE_TEST_SUITE_P(
    Changes, MutationTree,
    ::testing::Values(
        TreeCase{"mkdir", send(kMkdir, PathVars{"zarnik://7.account/d/new/"}),
                 R"({"query":"mutation Mkdir($path: String!) {\n  vornMkdirNoParents(input: { argPath: $path }) {\n)"
                 R"(    clientMutationId\n  }\n}","variables":{"path":"zarnik://7.account/d/new/"}})",
                 0, {"/d/new", "/d/empty"}, {}},
        TreeCase{"rmdir", send(kRmdir, PathVars{"zarnik://7.account/d/empty/"}),
                 R"({"query":"mutation Rmdir($path: String!) {\n  vornRmdir(input: { argPath: $path }) {\n)"
                 R"(    clientMutationId\n  }\n}","variables":{"path":"zarnik://7.account/d/empty/"}})",
                 0, {"/d"}, {"/d/empty"}},
        TreeCase{"unlink", send(kUnlink, PathVars{"zarnik://7.account/d/full/f.txt"}),
                 R"({"query":"mutation Unlink($path: String!) {\n  vornUnlink(input: { argPath: $path }) {\n)"
                 R"(    clientMutationId\n  }\n}","variables":{"path":"zarnik://7.account/d/full/f.txt"}})",
                 0, {"/d/full"}, {"/d/full/f.txt"}},
        TreeCase{"rename",
                 send(kRename, RenameVars{"zarnik://7.account/d/full/f.txt", "zarnik://7.account/e/g.txt"}),
                 R"({"query":"mutation VornRenameFuse($srcPath: String!, $destPath: String!) {\n  vornRenameFuse()"
                 R"(input: { argSrcPath: $srcPath, argDestPath: $destPath }) {\n    clientMutationId\n  }\n}",)"
                 R"("variables":{"srcPath":"zarnik://7.account/d/full/f.txt","destPath":"zarnik://7.account/e/g.txt"}})",
                 0, {"/e/g.txt"}, {"/d/full/f.txt"}},
        // Refusals by the service leave the tree as it was.
        TreeCase{"rmdir_refused_not_empty", send(kRmdir, PathVars{"zarnik://7.account/d/full/"}),
                 R"({"query":"mutation Rmdir($path: String!) {\n  vornRmdir(input: { argPath: $path }) {\n)"
                 R"(    clientMutationId\n  }\n}","variables":{"path":"zarnik://7.account/d/full/"}})",
                 ENOTEMPTY, {"/d/full", "/d/full/f.txt"}, {}},
        TreeCase{"mkdir_refused_exists", send(kMkdir, PathVars{"zarnik://7.account/d/empty/"}),
                 R"({"query":"mutation Mkdir($path: String!) {\n  vornMkdirNoParents(input: { argPath: $path }) {\n)"
                 R"(    clientMutationId\n  }\n}","variables":{"path":"zarnik://7.account/d/empty/"}})",
                 EEXIST, {"/d/empty"}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorn::gql_api
