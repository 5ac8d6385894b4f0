// Opening the subscription's WebSocket against the emulator: the upgrade request, the
// connection_init handshake and every way they fail.
#include "gql_sub/connection.hpp"

#include <gtest/gtest.h>

#include "gql_sub/subscription_fixture.hpp"

namespace vorn::gql_sub {
namespace {

using testing::kAuth;
using testing::SubscriptionFixture;
using emulator::ScriptedFrame;

// connect_to runs connect to completion on the fixture's runtime. The authorization defaults to
// kAuth, the value the emulator accepts.
class Connect : public SubscriptionFixture {
 protected:
  Expected<Connection, SubscriptionError> connect_to(std::string url, std::string auth = kAuth) {
    return runtime.run(connect(std::move(url), std::move(auth)));
  }
};

// The upgrade carries eleven headers. The client's own six come after the first five and must keep
// this order: subprotocol, authorization, user agent, then the three trace headers.
TEST_F(Connect, SendsTheUpgradeHeadersInOrderAndConnectionInitWithTheAuthorization) {
  // The connect runs inside this entered caller span, and the trace headers checked below are
  // expected on the upgrade.
  auto span = tracing::span("test:caller");
  auto entered = span.enter();
  auto connection = connect_to(emulator->ws_url());
  ASSERT_TRUE(connection) << connection.error().display();

  auto upgrades = emulator->requests(emulator::RouteKind::other);
  ASSERT_EQ(upgrades.size(), 1u);
  EXPECT_EQ(upgrades[0].method, "GET");
  EXPECT_EQ(upgrades[0].target, "/graphql");
  std::vector<std::string> names;
  for (const auto& h : upgrades[0].headers) names.push_back(h.name);
  ASSERT_EQ(names.size(), 11u);
  const std::vector<std::string> ours(names.begin() + 5, names.end());
  EXPECT_EQ(ours, (std::vector<std::string>{"Sec-WebSocket-Protocol", "Authorization", "User-Agent",
                                            "x-datadog-trace-id", "x-datadog-parent-id",
                                            "x-datadog-sampling-priority"}));
  EXPECT_EQ(upgrades[0].header("Sec-WebSocket-Protocol"), "graphql-transport-ws");
  EXPECT_EQ(upgrades[0].header("Authorization"), kAuth);
  EXPECT_EQ(upgrades[0].header("User-Agent"), "vorn-fuse/0.2.5");
  // By the time connect returns, the only client message is connection_init, whose payload repeats
  // the full authorization value.
  EXPECT_EQ(emulator->subscription_client_messages(),
            std::vector<std::string>{R"({"type":"connection_init","payload":{"authorization":"Zarnik-SDK-Token test-token"}})"});

  // The trace headers name the connect span, which records the URL but never the token.
  auto connect_span = capture->span_named("network:gql_sub.connect");
  ASSERT_TRUE(connect_span);
  // The parent-id header is the connect span's own id in decimal, which ties the upgrade request
  // to that span.
  EXPECT_EQ(upgrades[0].header("x-datadog-parent-id"), std::to_string(connect_span->context.span_id));
  EXPECT_EQ(*tracing::find_field(*connect_span, "url"), tracing::FieldValue(emulator->ws_url()));
  auto connected = capture->event_with_message("subscription websocket connected");
  ASSERT_TRUE(connected);
  EXPECT_EQ(*tracing::find_field(*connected, "http.status_code"), tracing::FieldValue(std::uint64_t{101}));
  EXPECT_TRUE(capture->event_with_message("subscription websocket handshake acknowledged"));
  // Every string field of every captured span is searched for the token text, so neither the URL
  // nor any other field may carry the authorization.
  for (const auto& s : capture->spans()) {
    for (const auto& f : s.fields) {
      if (auto* text = std::get_if<std::string>(&f.value)) {
        EXPECT_EQ(text->find("test-token"), std::string::npos);
      }
    }
  }
}

// script tells the emulator how to answer after the upgrade. With prefix set, the failure text
// must start with expected and have more after it, because the rest comes from the WebSocket layer
// and is not fixed.
struct HandshakeCase {
  const char* name;
  emulator::SubscriptionHandshake script;
  // The display text of the failure ("" for success); `prefix` when the rest is the library's.
  const char* expected;
  bool prefix = false;
};

// Frames the emulator sends before its acknowledgement. Pass ack as false when the scripted frame
// closes or drops the socket, since no connection_ack can follow.
emulator::SubscriptionHandshake before_ack(std::vector<ScriptedFrame> frames, bool ack = true) {
  emulator::SubscriptionHandshake s;
  s.before_ack = std::move(frames);
  s.send_ack = ack;
  return s;
}

// The emulator answers the upgrade with this status instead of switching protocols.
emulator::SubscriptionHandshake refused(unsigned status) {
  emulator::SubscriptionHandshake s;
  s.refuse_status = status;
  return s;
}

// The emulator accepts the upgrade but leaves out the subprotocol header, which connect then
// rejects as a WebSocket error.
emulator::SubscriptionHandshake without_subprotocol() {
  emulator::SubscriptionHandshake s;
  s.omit_subprotocol = true;
  return s;
}

// The emulator sends its connection_ack as a binary frame with a payload, which connect still
// accepts.
emulator::SubscriptionHandshake binary_ack() {
  emulator::SubscriptionHandshake s;
  s.ack_binary_with_payload = true;
  return s;
}

// Only a connection_ack, text or binary, completes the handshake, and a ping or pong before it is
// tolerated. next, error or complete first are rejected, naming the type. A close gives "websocket
// disconnected", while a drop or a subprotocol-less reply gives a WebSocket error. Bad JSON and a
// type outside the six known ones are JSON errors, the latter with the parser's column.
const HandshakeCase kHandshakes[] = {
    {"plain", {}, ""},
    {"refused_401", refused(401), "handshake rejected: websocket upgrade rejected with status 401 Unauthorized"},
    {"refused_unknown_status", refused(599),
     "handshake rejected: websocket upgrade rejected with status 599 <unknown status code>"},
    {"no_subprotocol", without_subprotocol(), "websocket error: ", true},
    {"ping_then_ack", before_ack({ScriptedFrame::text(R"({"type":"ping","payload":{"x":1}})")}), ""},
    {"pong_then_ack", before_ack({ScriptedFrame::text(R"({"type":"pong"})")}), ""},
    {"binary_ack_with_payload", binary_ack(), ""},
    {"next_first", before_ack({ScriptedFrame::text(R"({"type":"next","id":"a","payload":{}})")}),
     "handshake rejected: expected connection_ack, got next"},
    {"error_first", before_ack({ScriptedFrame::text(R"({"type":"error","id":"a","payload":[]})")}),
     "handshake rejected: expected connection_ack, got error"},
    {"complete_first", before_ack({ScriptedFrame::text(R"({"type":"complete","id":"a"})")}),
     "handshake rejected: expected connection_ack, got complete"},
    {"close_first", before_ack({ScriptedFrame::close()}, false), "websocket disconnected"},
    {"dropped_first", before_ack({ScriptedFrame::drop()}, false), "websocket error: ", true},
    {"invalid_json_first", before_ack({ScriptedFrame::text("{oops")}), "json error: ", true},
    {"unknown_type_first", before_ack({ScriptedFrame::text(R"({"type":"subscribe"})")}),
     "json error: unknown variant `subscribe`, expected one of `connection_ack`, `ping`, `pong`, `next`, `error`, "
     "`complete` at line 1 column 19"},
};

class ConnectHandshake : public Connect, public ::testing::WithParamInterface<HandshakeCase> {};

// got is empty only when the connect succeeded, which is why "" marks the success cases.
TEST_P(ConnectHandshake, SucceedsOnlyOnTheAcknowledgement) {
  emulator->set_subscription_handshake(GetParam().script);
  auto connection = connect_to(emulator->ws_url());
  const std::string got = connection ? "" : connection.error().display();
  if (GetParam().prefix) {
    EXPECT_TRUE(got.starts_with(GetParam().expected) && got.size() > std::string_view(GetParam().expected).size())
        << got;
  } else {
    EXPECT_EQ(got, GetParam().expected);
  }
  // A ping before the acknowledgement is answered with a bare pong, nothing else is answered.
  const bool pinged = std::string_view(GetParam().name) == "ping_then_ack";
  // The pong may not be recorded by the time connect returns, so the test first waits until both
  // init and pong are seen; without the wait the pong count could read zero.
  if (pinged) {
    ASSERT_TRUE(emulator->wait_for_subscription_client_messages(2));  // init, pong
  }
  EXPECT_EQ(client_messages_of_type("pong"), pinged ? std::vector<std::string>{R"({"type":"pong"})"}
                                                    : std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Server, ConnectHandshake, ::testing::ValuesIn(kHandshakes),
                         [](const auto& info) { return std::string(info.param.name); });

// url builds the target from the running emulator, so the port is known. reaches_server says
// whether the emulator should have logged any request at all.
struct RequestCase {
  const char* name;
  std::function<std::string(const emulator::Emulator&)> url;
  std::string auth;
  const char* expected;
  bool prefix = false;
  bool reaches_server = false;
};

std::string port_of(const emulator::Emulator& e) { return std::to_string(e.port()); }

// A line feed or DEL in the authorization is refused while the header value is parsed, before any
// connection. The oversized value is the 17-byte scheme plus 65600 bytes, 65617 in all, above the
// 65533 limit in the message. A missing host and a bare path fail while the request is built. The
// http scheme and a closed port fail as WebSocket errors.
const RequestCase kRequests[] = {
    {"line_feed_in_authorization", [](const auto& e) { return e.ws_url(); }, "Zarnik-SDK-Token a\nb",
     "protocol error: invalid authorization header: failed to parse header value"},
    {"delete_in_authorization", [](const auto& e) { return e.ws_url(); }, "Zarnik-SDK-Token a\x7f",
     "protocol error: invalid authorization header: failed to parse header value"},
    // Tabs and high bytes pass the header check; this token is simply not the emulator's.
    {"tab_and_high_bytes_pass", [](const auto& e) { return e.ws_url(); }, "Zarnik-SDK-Token a\t\xC3\xA9",
     "handshake rejected: websocket upgrade rejected with status 401 Unauthorized", false, true},
    // Too long for a header line: refused before anything is opened, never thrown.
    {"oversized_authorization", [](const auto& e) { return e.ws_url(); },
     "Zarnik-SDK-Token " + std::string(65'600, 'k'),
     "protocol error: failed to build websocket request: value of header Authorization too long (65617 bytes, at "
     "most 65533)"},
    {"no_host", [](const auto& e) { return "ws://:" + port_of(e) + "/graphql"; }, kAuth,
     "protocol error: failed to build websocket request: ", true},
    {"not_a_uri", [](const auto&) { return std::string("graphql"); }, kAuth,
     "protocol error: failed to build websocket request: ", true},
    {"http_scheme", [](const auto& e) { return "http://127.0.0.1:" + port_of(e) + "/graphql"; }, kAuth,
     "websocket error: ", true},
    // The TLS handshake fails before any request is made.
    {"tls_to_a_plain_server", [](const auto& e) { return "wss://127.0.0.1:" + port_of(e) + "/graphql"; }, kAuth,
     "websocket error: ", true},
    {"nothing_listening", [](const auto&) { return std::string("ws://127.0.0.1:1/graphql"); }, kAuth,
     "websocket error: ", true},
};

class ConnectRequest : public Connect, public ::testing::WithParamInterface<RequestCase> {};

// Every case here fails. Only the tab-and-high-bytes case reaches the emulator and gets the 401;
// for every other case the emulator must have logged no request at all.
TEST_P(ConnectRequest, FailsBeforeOrWhileOpening) {
  auto connection = connect_to(GetParam().url(*emulator), GetParam().auth);
  ASSERT_FALSE(connection);
  const std::string got = connection.error().display();
  if (GetParam().prefix) {
    EXPECT_TRUE(got.starts_with(GetParam().expected)) << got;
  } else {
    EXPECT_EQ(got, GetParam().expected);
  }
  EXPECT_EQ(emulator->requests().empty(), !GetParam().reaches_server);
}

INSTANTIATE_TEST_SUITE_P(Client, ConnectRequest, ::testing::ValuesIn(kRequests),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorn::gql_sub
