// The graphql-transport-ws messages: exact texts written, lenient reading and its error texts,
// node-change records and the one-line rendering of GraphQL errors.
#include "gql_sub/wire_messages.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/reader.hpp"

namespace vorn::gql_sub {
namespace {

// Reads one JSON value from text for building cases. A text that fails to read is reported as a
// test failure naming that text, and a default JsonValue is returned so the caller still gets a
// value.
JsonValue parse(std::string_view text) {
  json::Reader r(text);
  auto v = read_json_value(r);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : JsonValue{};
}

// Absence prints as the word none, so a case can tell an absent payload from one that holds a
// value. The reader maps a null ping payload to absence, as the ping_null_payload case shows.
std::string payload_text(const std::optional<JsonValue>& payload) {
  return payload ? to_json_text(*payload) : "none";
}

// A message as one comparable line.
std::string describe(const ServerMsg& msg) {
  // The type name leads, then the fields of whichever alternative the variant holds. For example,
  // a Complete with id n gives "complete id=n". A Next gives its id, its data or none, and its
  // error list through debug_format, which renders an empty list as [].
  std::string type(type_name(msg));
  return std::visit(
      [&](const auto& m) -> std::string {
        using T = std::decay_t<decltype(m)>;
        // if constexpr picks one branch per alternative at compile time, so each branch may name
        // members that only its own type has.
        if constexpr (std::is_same_v<T, ServerMsg::Next>) {
          return type + " id=" + m.id + " data=" + payload_text(m.payload.data) +
                 " errors=" + debug_format(m.payload.errors);
        } else if constexpr (std::is_same_v<T, ServerMsg::Error>) {
          return type + " id=" + m.id + " errors=" + debug_format(m.payload);
        } else if constexpr (std::is_same_v<T, ServerMsg::Complete>) {
          return type + " id=" + m.id;
        } else {
          // The remaining alternatives, such as ping, pong and connection_ack in the cases below,
          // carry only an optional payload.
          return type + " payload=" + payload_text(m.payload);
        }
      },
      msg.value);
}

// ---- writing ----

struct WriteCase {
  const char* name;
  // A factory rather than a ready message, so the JSON payload is parsed when the test runs and a
  // parse failure is reported inside that test.
  std::function<ClientMsg()> make;
  // The exact bytes write_client_msg must produce, compared as one whole string.
  const char* expected;
};

const WriteCase kWrites[] = {
    {"init_without_payload", [] { return ClientMsg{ClientMsg::ConnectionInit{}}; }, R"({"type":"connection_init"})"},
    {"init_with_payload",
     [] { return ClientMsg{ClientMsg::ConnectionInit{parse(R"({"authorization":"Zarnik-SDK-Token t"})")}}; },
     R"({"type":"connection_init","payload":{"authorization":"Zarnik-SDK-Token t"}})"},
    {"init_payload_members_by_name",
     [] { return ClientMsg{ClientMsg::ConnectionInit{parse(R"({"b":[1,-2,1.5,null,true],"a":{"d":"x","c":false}})")}}; },
     R"({"type":"connection_init","payload":{"a":{"c":false,"d":"x"},"b":[1,-2,1.5,null,true]}})"},
    {"ping", [] { return ClientMsg{ClientMsg::Ping{}}; }, R"({"type":"ping"})"},
    {"pong", [] { return ClientMsg{ClientMsg::Pong{}}; }, R"({"type":"pong"})"},
    {"subscribe_with_operation_name",
     [] {
       // Subscribe takes the id, then the query, an optional operation name and the variables; the
       // name is written under the key operation_name.
       return ClientMsg{ClientMsg::Subscribe{"node_subscription", {"q", "ZarnikData", parse(R"({"workspaceId":"42"})")}}};
     },
     R"({"type":"subscribe","id":"node_subscription","payload":{"query":"q","operation_name":"ZarnikData","variables":{"workspaceId":"42"}}})"},
    {"subscribe_without_operation_name",
     [] { return ClientMsg{ClientMsg::Subscribe{"s1", {"q", std::nullopt, parse("null")}}}; },
     R"({"type":"subscribe","id":"s1","payload":{"query":"q","variables":null}})"},
    {"complete", [] { return ClientMsg{ClientMsg::Complete{"s1"}}; }, R"({"type":"complete","id":"s1"})"},
    {"escapes",
     [] { return ClientMsg{ClientMsg::Complete{"a\nb\tc\"d\x01/e\\f\xC3\xA9"}}; },
     "{\"type\":\"complete\",\"id\":\"a\\nb\\tc\\\"d\\u0001/e\\\\f\xC3\xA9\"}"},
};

class WriteClientMsg : public ::testing::TestWithParam<WriteCase> {};

TEST_P(WriteClientMsg, WritesTheExactText) {
  // make() builds a fresh message for each run, so no two runs share a message.
  auto text = write_client_msg(GetParam().make());
  // Stops here when writing fails, before the result is dereferenced.
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, GetParam().expected);
}

// Each case's name becomes its test name, which is why the names use letters and underscores only.
INSTANTIATE_TEST_SUITE_P(Messages, WriteClientMsg, ::testing::ValuesIn(kWrites),
                         [](const auto& info) { return std::string(info.param.name); });

// The workspace id goes out as the JSON string "42", not as the number 42.
TEST(VariablesValue, KeepsTheWorkspaceIdAText) {
  auto v = variables_value(SubscriptionVariables{"42"});
  ASSERT_TRUE(v);
  EXPECT_EQ(to_json_text(*v), R"({"workspaceId":"42"})");
}

// ---- reading ----

struct ReadCase {
  const char* name;
  const char* text;
  const char* expected;  // describe() of the message, or the full error text
};

// Accepted texts come first, then rejected ones with the reader's exact text, position included.
// Reading is lenient: members may come in any order with type last, unknown members are skipped at
// every depth, and a null ping payload or null data counts as absent. A message may also be a
// positional array holding the type, then the fields in order. Positions mark where the fault was
// seen: for {"id":"n"} the object ends at column 10 without a type. A repeated type key is
// reported at column 21, on the closing quote of the second key.
const ReadCase kReads[] = {
    {"ping_without_payload", R"({"type":"ping"})", "ping payload=none"},
    {"ping_null_payload", R"({"type":"ping","payload":null})", "ping payload=none"},
    {"pong_any_payload", R"({"type":"pong","payload":{"a":[1]}})", R"(pong payload={"a":[1]})"},
    {"ack_with_payload", R"( {"payload":"x","type":"connection_ack"} )", R"(connection_ack payload="x")"},
    {"next_empty_payload", R"({"type":"next","id":"node_subscription","payload":{}})",
     "next id=node_subscription data=none errors=[]"},
    {"next_null_data", R"({"type":"next","id":"n","payload":{"data":null}})", "next id=n data=none errors=[]"},
    {"type_after_members", R"({"id":"n","payload":{"data":{"b":1,"a":2}},"type":"next"})",
     R"(next id=n data={"a":2,"b":1} errors=[])"},
    {"unknown_members_skipped_everywhere",
     R"({"x":[{"type":1}],"type":"error","id":"n","payload":[{"zz":{"a":[]},"message":"m",)"
     R"("locations":[{"q":null,"line":1,"column":2}],"path":["p",0]}]})",
     R"(error id=n errors=[GqlErrorPayload { message: "m", locations: [GqlErrorLocation { line: 1, column: 2 }], path: [String("p"), Number(0)], extensions: None }])"},
    {"error_defaults", R"({"type":"error","id":"n","payload":[{"message":"m","extensions":null}]})",
     R"(error id=n errors=[GqlErrorPayload { message: "m", locations: [], path: [], extensions: None }])"},
    {"location_bounds", R"({"type":"error","id":"n","payload":[{"message":"m","locations":[{"line":0,"column":4294967295}]}]})",
     R"(error id=n errors=[GqlErrorPayload { message: "m", locations: [GqlErrorLocation { line: 0, column: 4294967295 }], path: [], extensions: None }])"},
    {"next_errors_and_data", R"({"type":"next","id":"n","payload":{"errors":[{"message":"a"}],"data":{"k":true}}})",
     R"(next id=n data={"k":true} errors=[GqlErrorPayload { message: "a", locations: [], path: [], extensions: None }])"},
    {"complete", R"({"type":"complete","id":"n"})", "complete id=n"},
    {"positional_ping", R"(["ping"])", "ping payload=none"},
    {"positional_next", R"(["next","n",[null]])", "next id=n data=none errors=[]"},
    {"positional_records", R"(["error","n",[["m",[[3,4]],[],{"c":1}]]])",
     R"(error id=n errors=[GqlErrorPayload { message: "m", locations: [GqlErrorLocation { line: 3, column: 4 }], path: [], extensions: Some(Object {"c": Number(1)}) }])"},

    {"missing_type", R"({"id":"n"})", "missing field `type` at line 1 column 10"},
    {"duplicate_type", R"({"type":"ping","type":"ping"})", "duplicate field `type` at line 1 column 21"},
    {"upper_case_type", R"({"type":"PING"})",
     "unknown variant `PING`, expected one of `connection_ack`, `ping`, `pong`, `next`, `error`, `complete` at line 1 column 14"},
    {"client_type", R"({"type":"subscribe"})",
     "unknown variant `subscribe`, expected one of `connection_ack`, `ping`, `pong`, `next`, `error`, `complete` at line 1 column 19"},
    {"numeric_type", R"({"type":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
    {"next_without_members", R"({"type":"next"})", "missing field `id` at line 1 column 15"},
    {"next_without_payload", R"({"type":"next","id":"n"})", "missing field `payload` at line 1 column 24"},
    {"next_null_payload", R"({"type":"next","id":"n","payload":null})",
     "invalid type: null, expected struct NextPayload at line 1 column 38"},
    {"next_null_errors", R"({"type":"next","id":"n","payload":{"errors":null}})",
     "invalid type: null, expected a sequence at line 1 column 48"},
    {"numeric_id", R"({"type":"complete","id":5})", "invalid type: integer `5`, expected a string at line 1 column 25"},
    {"duplicate_id", R"({"type":"complete","id":"a","id":"b"})", "duplicate field `id` at line 1 column 32"},
    {"error_payload_object", R"({"type":"error","id":"n","payload":{}})",
     "invalid type: map, expected a sequence at line 1 column 35"},
    {"error_without_message", R"({"type":"error","id":"n","payload":[{}]})",
     "missing field `message` at line 1 column 38"},
    {"error_item_number", R"({"type":"error","id":"n","payload":[1]})",
     "invalid type: integer `1`, expected struct GqlErrorPayload at line 1 column 37"},
    {"null_locations", R"({"type":"error","id":"n","payload":[{"message":"m","locations":null}]})",
     "invalid type: null, expected a sequence at line 1 column 67"},
    {"null_path", R"({"type":"error","id":"n","payload":[{"message":"m","path":null}]})",
     "invalid type: null, expected a sequence at line 1 column 62"},
    {"negative_line", R"({"type":"error","id":"n","payload":[{"message":"m","locations":[{"line":-1,"column":0}]}]})",
     "invalid value: integer `-1`, expected u32 at line 1 column 74"},
    {"line_beyond_u32",
     R"({"type":"error","id":"n","payload":[{"message":"m","locations":[{"line":4294967296,"column":0}]}]})",
     "invalid value: integer `4294967296`, expected u32 at line 1 column 82"},
    {"fractional_line", R"({"type":"error","id":"n","payload":[{"message":"m","locations":[{"line":1.0,"column":0}]}]})",
     "invalid type: floating point `1.0`, expected u32 at line 1 column 75"},
    {"location_text", R"({"type":"error","id":"n","payload":[{"message":"m","locations":["x"]}]})",
     "invalid type: string \"x\", expected struct GqlErrorLocation at line 1 column 67"},
    {"trailing_text", R"({"type":"ping"} x)", "trailing characters at line 1 column 17"},
    {"top_level_text", R"("ping")", "invalid type: string \"ping\", expected internally tagged enum ServerMsg at line 1 column 6"},
    {"top_level_number", "1", "invalid type: integer `1`, expected internally tagged enum ServerMsg at line 1 column 1"},
    {"top_level_boolean", "true", "invalid type: boolean `true`, expected internally tagged enum ServerMsg at line 1 column 4"},
    {"top_level_null", "null", "invalid type: null, expected internally tagged enum ServerMsg at line 1 column 4"},
    {"positional_next_short", R"(["next"])",
     "invalid length 0, expected struct variant ServerMsg::Next with 2 elements at line 1 column 8"},
    {"positional_empty", "[]", "missing field `type` at line 1 column 2"},
    {"positional_surplus", R"(["complete","a","b"])",
     "invalid length 2, expected struct variant ServerMsg::Complete with 1 element at line 1 column 20"},
    {"positional_location_short", R"(["error","n",[["m",[[3]]]]])",
     "invalid length 1, expected struct GqlErrorLocation with 2 elements at line 1 column 23"},
    {"unfinished", R"({"type":)", "EOF while parsing a value at line 1 column 8"},
};

class ReadServerMsg : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadServerMsg, ReadsLenientlyOrNamesTheFault) {
  // A string_view selects the text form of read_server_msg; the next test compares it with the
  // byte form.
  auto msg = read_server_msg(std::string_view(GetParam().text));
  // One expected string covers both outcomes: the description when reading succeeds, the full
  // error text when it fails.
  EXPECT_EQ(msg ? describe(*msg) : msg.error().text(), GetParam().expected);
}

// Each read case runs again through the byte overload, which must agree on success and on the
// description or the error text.
TEST_P(ReadServerMsg, BytesReadLikeText) {
  const std::string_view text = GetParam().text;
  auto from_text = read_server_msg(text);
  // The span views the same storage as unsigned char without copying, so both reads see identical
  // bytes.
  auto from_bytes = read_server_msg(std::span(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
  // Asserted first because the branches below dereference the side that the text read took.
  ASSERT_EQ(from_text.has_value(), from_bytes.has_value());
  if (from_text) {
    EXPECT_EQ(describe(*from_bytes), describe(*from_text));
  } else {
    EXPECT_EQ(from_bytes.error().text(), from_text.error().text());
  }
}

INSTANTIATE_TEST_SUITE_P(Messages, ReadServerMsg, ::testing::ValuesIn(kReads),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- node-change records ----

struct ResultCase {
  const char* name;
  const char* data;
  const char* expected;  // "absent", "table=T rowIds=[..]|none", or the error text
};

// A missing or null consoleVornNode both read as absent. A missing or null rowIds both read as
// none, while [] stays an empty list. Unknown members are skipped, and the positional form is
// [[table, [ids]]]. Errors name the expected type, such as ConsoleVornNodeSubscriptionPayload for
// a node given as a string.
const ResultCase kResults[] = {
    {"empty_object", "{}", "absent"},
    {"null_node", R"({"consoleVornNode":null})", "absent"},
    {"row_ids", R"({"other":1,"consoleVornNode":{"rowIds":["12","x"],"table":"nodes","more":{}}})",
     "table=nodes rowIds=[12,x,]"},
    {"row_ids_missing", R"({"consoleVornNode":{"table":"t"}})", "table=t rowIds=none"},
    {"row_ids_null", R"({"consoleVornNode":{"table":"t","rowIds":null}})", "table=t rowIds=none"},
    {"row_ids_empty", R"({"consoleVornNode":{"table":"t","rowIds":[]}})", "table=t rowIds=[]"},
    {"positional", R"([["t",["1"]]])", "table=t rowIds=[1,]"},
    {"table_missing", R"({"consoleVornNode":{"rowIds":["1"]}})", "missing field `table`"},
    {"table_number", R"({"consoleVornNode":{"table":5}})", "invalid type: integer `5`, expected a string"},
    {"row_id_number", R"({"consoleVornNode":{"table":"t","rowIds":[1]}})",
     "invalid type: integer `1`, expected a string"},
    {"row_ids_text", R"({"consoleVornNode":{"table":"t","rowIds":"1"}})",
     "invalid type: string \"1\", expected a sequence"},
    {"node_text", R"({"consoleVornNode":"x"})",
     "invalid type: string \"x\", expected struct ConsoleVornNodeSubscriptionPayload"},
    {"data_number", "5", "invalid type: integer `5`, expected struct ZarnikDataSubscriptionResult"},
    {"positional_short", "[]", "invalid length 0, expected struct ZarnikDataSubscriptionResult with 1 element"},
    {"positional_node_short", R"([["t"]])",
     "invalid length 1, expected struct ConsoleVornNodeSubscriptionPayload with 2 elements"},
};

class ReadSubscriptionResult : public ::testing::TestWithParam<ResultCase> {};

TEST_P(ReadSubscriptionResult, ReadsTheNodeChangeOrNamesTheFaultWithoutPosition) {
  // The input is an already parsed JsonValue, as the data of a next message would be.
  auto result = read_subscription_result(parse(GetParam().data));
  std::string got;
  if (!result) {
    // Faults found in a parsed value carry no line and column, so only the text is compared.
    EXPECT_FALSE(result.error().position);
    got = result.error().text();
  } else if (!result->consoleVornNode) {
    got = "absent";
  } else {
    const auto& node = *result->consoleVornNode;
    // Each id is followed by a comma, so ["12","x"] renders as [12,x,] and an empty list as [],
    // while a missing list renders as none.
    got = "table=" + node.table + " rowIds=";
    if (!node.rowIds) {
      got += "none";
    } else {
      got += "[";
      for (const auto& id : *node.rowIds) got += id + ",";
      got += "]";
    }
  }
  EXPECT_EQ(got, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Records, ReadSubscriptionResult, ::testing::ValuesIn(kResults),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- rendering ----

struct DebugCase {
  const char* name;
  const char* errors;  // a JSON array of errors, read as an error message's payload
  const char* expected;
};

const DebugCase kDebug[] = {
    {"empty", "[]", "[]"},
    {"one_error", R"([{"message":"boom","locations":[{"line":1,"column":2}],"path":["consoleVornNode",0]}])",
     R"([GqlErrorPayload { message: "boom", locations: [GqlErrorLocation { line: 1, column: 2 }], path: [String("consoleVornNode"), Number(0)], extensions: None }])"},
    {"values_and_escapes",
     R"([{"message":"a\"b\\c\n\t\r\u0000\u0007","extensions":{"z":[true,null,-3,2.5],"a":{"s":"x"}}},{"message":"two"}])",
     R"([GqlErrorPayload { message: "a\"b\\c\n\t\r\0\u{7}", locations: [], path: [], extensions: Some(Object {"a": Object {"s": String("x")}, "z": Array [Bool(true), Null, Number(-3), Number(2.5)]}) }, )"
     R"(GqlErrorPayload { message: "two", locations: [], path: [], extensions: None }])"},
};

class DebugFormat : public ::testing::TestWithParam<DebugCase> {};

TEST_P(DebugFormat, RendersTheListOnOneLine) {
  // The list is wrapped in an error envelope so it reaches debug_format through the same reader as
  // real traffic.
  const std::string text = std::string(R"({"type":"error","id":"n","payload":)") + GetParam().errors + "}";
  auto msg = read_server_msg(std::string_view(text));
  ASSERT_TRUE(msg) << msg.error().text();
  // std::get throws if the message read is not an Error; the envelope built above always names
  // error.
  EXPECT_EQ(debug_format(std::get<ServerMsg::Error>(msg->value).payload), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Errors, DebugFormat, ::testing::ValuesIn(kDebug),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorn::gql_sub
