// GraphQL wire records, the error-list text and the reading of account ids: no network.
#include <gtest/gtest.h>

#include <cerrno>
#include <limits>

#include "gql_api/basic_info_records.hpp"
#include "gql_api/error_list.hpp"
#include "gql_api/gql_records.hpp"
#include "gql_api/mutation_errno.hpp"

namespace vorn::gql_api {
namespace {

// The largest 64-bit unsigned value, 18446744073709551615; cases one above it (…616) show that
// overflow is refused instead of wrapping to zero.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(GqlRequestBody, IsCompactWithQueryBeforeVariables) {
  EXPECT_EQ(to_json(GqlRequest<RenameVars>{"q", {"zarnik://7.account/a\"b", "zarnik://7.account/t\tu\x01\xc3\xa9"}}),
            "{\"query\":\"q\",\"variables\":{\"srcPath\":\"zarnik://7.account/a\\\"b\","
            "\"destPath\":\"zarnik://7.account/t\\tu\\u0001\xc3\xa9\"}}");
  // EmptyVars serializes as {}, and the line breaks inside kBasicInfoQuery become \n escapes. The
  // result is byte for byte the body that the workspace-id fetch is expected to post.
  EXPECT_EQ(to_json(GqlRequest<EmptyVars>{std::string(kBasicInfoQuery), {}}),
            R"({"query":"query BasicInfo {\n  accountInfoCurrent {\n    id\n  }\n}","variables":{}})");
}

// One row of the response table: when failure is null, messages lists the expected error messages
// in order; otherwise failure is the reader's exact error text and messages is not read.
struct ResponseCase {
  const char* name;
  const char* body;
  std::vector<std::string> messages;  // when the body reads
  const char* failure;                // else the reader's text
};

class GqlResponseReading : public ::testing::TestWithParam<ResponseCase> {};

// read_gql_response keeps only the errors list. data is still parsed, so malformed_data fails, but
// its content is dropped. Unknown keys such as extensions, path and locations are skipped. An
// absent errors key gives an empty list, but an errors key holding null fails.
TEST_P(GqlResponseReading, ReadsErrorsAndDropsData) {
  const auto& c = GetParam();
  auto parsed = read_gql_response(c.body);
  // The reader's text names line and column. In {"errors":null} the column is 14, the last l of
  // null, and an empty body reports column 0.
  if (c.failure) {
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), c.failure);
    return;
  }
  // Streaming parsed.error() shows the reader's text when a case fails unexpectedly, instead of a
  // bare false.
  ASSERT_TRUE(parsed) << parsed.error();
  std::vector<std::string> messages;
  for (const auto& e : parsed->errors) messages.push_back(e.message);
  EXPECT_EQ(messages, c.messages);
}

// The generator lambda turns each case name into the test's name suffix, so names must be unique
// and made of letters, digits and underscores. Duplicate keys, at either level, and a second
// top-level value are rejected, not merged or ignored.
INSTANTIATE_TEST_SUITE_P(
    Bodies, GqlResponseReading,
    ::testing::Values(
        ResponseCase{"data_only", R"({"data":{"m":{"clientMutationId":null}}})", {}, nullptr},
        ResponseCase{"empty_object", "{}", {}, nullptr},
        ResponseCase{"errors_in_order_other_keys_skipped",
                     R"({"errors":[{"message":"a","path":["x"],"locations":[{"line":1}]},{"message":"b"}],)"
                     R"("extensions":{"k":[1,2]},"data":null})",
                     {"a", "b"},
                     nullptr},
        ResponseCase{"errors_null", R"({"errors":null})", {}, "invalid type: null, expected a sequence at line 1 column 14"},
        ResponseCase{"error_without_message", R"({"errors":[{"path":[]}]})", {},
                     "missing field `message` at line 1 column 22"},
        ResponseCase{"message_twice", R"({"errors":[{"message":"a","message":"b"}]})", {},
                     "duplicate field `message` at line 1 column 35"},
        ResponseCase{"errors_twice", R"({"errors":[],"errors":[]})", {}, "duplicate field `errors` at line 1 column 21"},
        ResponseCase{"malformed_data", R"({"data":{"a":}})", {}, "expected value at line 1 column 14"},
        ResponseCase{"empty_body", "", {}, "EOF while parsing a value at line 1 column 0"},
        ResponseCase{"trailing_value", "{} {}", {}, "trailing characters at line 1 column 4"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ErrorList, QuotesAndEscapesEachMessage) {
  const struct {
    std::vector<GqlError> errors;
    const char* text;
  } cases[] = {
      {{}, "[]"},
      {{{"Node is not empty"}}, R"(["Node is not empty"])"},
      {{{"say \"hi\""}, {"back\\slash"}, {"line\nfeed\ttab\x01"}, {"caf\xc3\xa9"}},
       R"(["say \"hi\"", "back\\slash", "line\nfeed\ttab\u{1}", "café"])"},
  };
  // Each whole text is compared, so separators and escapes are checked exactly.
  for (const auto& c : cases) EXPECT_EQ(format_error_messages(c.errors), c.text);
}

// With no GraphQL errors to map, mutation_errno returns EIO instead of reporting success.
TEST(MutationErrno, AnEmptyListIsAnIoError) { EXPECT_EQ(mutation_errno("mkdir", {}), EIO); }

// expected is read only when failure is null; failing cases leave it nullopt.
struct BasicInfoCase {
  const char* name;
  const char* body;
  std::optional<BasicInfoResponse> expected;
  const char* failure;
};

class BasicInfoReading : public ::testing::TestWithParam<BasicInfoCase> {};

// read_basic_info_response keeps both data and errors, and the check compares the whole record
// through BasicInfoResponse's equality.
TEST_P(BasicInfoReading, ReadsTheAccountId) {
  const auto& c = GetParam();
  auto parsed = read_basic_info_response(c.body);
  if (c.failure) {
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), c.failure);
    return;
  }
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(*parsed, *c.expected);
}

// Builds the record for a successful body: one account carrying id, and an empty error list.
BasicInfoResponse with_id(GqlId id) { return {BasicInfoData{BasicInfoAccount{std::move(id)}}, {}}; }

INSTANTIATE_TEST_SUITE_P(
    Bodies, BasicInfoReading,
    ::testing::Values(
        BasicInfoCase{"integer", R"({"data":{"accountInfoCurrent":{"id":4812}}})", with_id(std::uint64_t{4812}), nullptr},
        BasicInfoCase{"string_escaped", R"({"data":{"accountInfoCurrent":{"id":"48\u0031"}}})", with_id("481"), nullptr},
        BasicInfoCase{"largest_integer", R"({"data":{"accountInfoCurrent":{"id":18446744073709551615}}})",
                      with_id(kMax), nullptr},
        BasicInfoCase{"errors_beside_data", R"({"errors":[{"message":"m"}],"data":null})",
                      BasicInfoResponse{std::nullopt, {{"m"}}}, nullptr},
        BasicInfoCase{"account_null", R"({"data":{"accountInfoCurrent":null}})",
                      BasicInfoResponse{BasicInfoData{}, {}}, nullptr},
        BasicInfoCase{"integer_beyond_64_bits", R"({"data":{"accountInfoCurrent":{"id":18446744073709551616}}})",
                      std::nullopt, "data did not match any variant of untagged enum GqlId at line 1 column 57"},
        BasicInfoCase{"fraction", R"({"data":{"accountInfoCurrent":{"id":4812.0}}})", std::nullopt,
                      "data did not match any variant of untagged enum GqlId at line 1 column 43"},
        BasicInfoCase{"negative", R"({"data":{"accountInfoCurrent":{"id":-4812}}})", std::nullopt,
                      "data did not match any variant of untagged enum GqlId at line 1 column 42"},
        BasicInfoCase{"object", R"({"data":{"accountInfoCurrent":{"id":{"n":1}}}})", std::nullopt,
                      "data did not match any variant of untagged enum GqlId at line 1 column 44"},
        BasicInfoCase{"null_id", R"({"data":{"accountInfoCurrent":{"id":null}}})", std::nullopt,
                      "data did not match any variant of untagged enum GqlId at line 1 column 41"},
        BasicInfoCase{"id_missing", R"({"data":{"accountInfoCurrent":{}}})", std::nullopt,
                      "missing field `id` at line 1 column 32"},
        BasicInfoCase{"errors_null", R"({"data":null,"errors":null})", std::nullopt,
                      "invalid type: null, expected a sequence at line 1 column 26"}),
    [](const auto& info) { return std::string(info.param.name); });

// value is set for accepted text; otherwise reason is the tail expected after "invalid workspace
// id <text>: ".
struct IdTextCase {
  const char* text;
  std::optional<std::uint64_t> value;
  const char* reason;
};

// parse_workspace_id takes one optional leading plus and decimal digits, and leading zeros are
// allowed. A minus, a space or any other character fails. Scanning runs left to right: in 1x8446…
// the x comes before any overflow, while in 18446744073709551616x the overflow is met at the last
// digit, before the x.
TEST(ParseWorkspaceId, ReadsDecimalTextLeftToRight) {
  const IdTextCase cases[] = {
      {"4812", 4812, nullptr},
      {"+4812", 4812, nullptr},
      {"007", 7, nullptr},
      {"18446744073709551615", kMax, nullptr},
      {"", std::nullopt, "cannot parse integer from empty string"},
      {"+", std::nullopt, "invalid digit found in string"},
      {"-", std::nullopt, "invalid digit found in string"},
      {"-4812", std::nullopt, "invalid digit found in string"},
      {"+-1", std::nullopt, "invalid digit found in string"},
      {" 1", std::nullopt, "invalid digit found in string"},
      {"1 ", std::nullopt, "invalid digit found in string"},
      {"12a", std::nullopt, "invalid digit found in string"},
      {"18446744073709551616", std::nullopt, "number too large to fit in target type"},
      // The first problem from the left decides.
      {"18446744073709551616x", std::nullopt, "number too large to fit in target type"},
      {"1x8446744073709551616", std::nullopt, "invalid digit found in string"},
  };
  for (const auto& c : cases) {
    // String ids go through the text parser, and the message repeats the text verbatim, so an
    // empty id reads "invalid workspace id : …".
    auto id = parse_workspace_id(GqlId(std::string(c.text)));
    if (c.value) {
      ASSERT_TRUE(id) << c.text << ": " << id.error();
      EXPECT_EQ(*id, *c.value) << c.text;
    } else {
      ASSERT_FALSE(id) << c.text;
      EXPECT_EQ(id.error(), "invalid workspace id " + std::string(c.text) + ": " + c.reason);
    }
  }
  // An integer id is already a number and is returned unchanged, kMax included.
  auto integer = parse_workspace_id(GqlId(kMax));
  ASSERT_TRUE(integer);
  EXPECT_EQ(*integer, kMax);
}

}  // namespace
}  // namespace vorn::gql_api
