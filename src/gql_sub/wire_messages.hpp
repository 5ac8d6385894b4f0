// The graphql-transport-ws messages as this client writes and reads them, the records that a
// node-change notification carries, and the one-line rendering of a GraphQL error list.
//
// Server records are read leniently: members match by exact name in any order, unknown members
// are skipped, and every record also accepts the positional (array) form.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/expected.hpp"
#include "gql_sub/json_value.hpp"
#include "json/error.hpp"

namespace vorn::gql_sub {

// ---- client messages -------------------------------------------------------------------

struct SubscribePayload {
  std::string_view query;
  std::optional<std::string_view> operation_name;
  JsonValue variables;
};

// Borrows its texts from whoever builds it; needs to live only while it is written.
struct ClientMsg {
  struct ConnectionInit {
    std::optional<JsonValue> payload;
  };
  struct Ping {};
  struct Pong {};
  struct Subscribe {
    std::string_view id;
    SubscribePayload payload;
  };
  struct Complete {
    std::string_view id;
  };
  std::variant<ConnectionInit, Ping, Pong, Subscribe, Complete> value;
};

struct SubscriptionVariables {
  std::string_view workspaceId;
};

// ---- server messages -------------------------------------------------------------------

struct GqlErrorLocation {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  friend bool operator==(const GqlErrorLocation&, const GqlErrorLocation&) = default;
};

struct GqlErrorPayload {
  std::string message;
  std::vector<GqlErrorLocation> locations;
  std::vector<JsonValue> path;
  std::optional<JsonValue> extensions;
  friend bool operator==(const GqlErrorPayload&, const GqlErrorPayload&) = default;
};

struct NextPayload {
  std::optional<JsonValue> data;  // absent when missing or null
  std::vector<GqlErrorPayload> errors;
};

struct ServerMsg {
  struct ConnectionAck {
    std::optional<JsonValue> payload;
  };
  struct Ping {
    std::optional<JsonValue> payload;
  };
  struct Pong {
    std::optional<JsonValue> payload;
  };
  struct Next {
    std::string id;
    NextPayload payload;
  };
  struct Error {
    std::string id;
    std::vector<GqlErrorPayload> payload;
  };
  struct Complete {
    std::string id;
  };
  std::variant<ConnectionAck, Ping, Pong, Next, Error, Complete> value;
};

struct ConsoleVornNodeSubscriptionPayload {
  std::string table;
  std::optional<std::vector<std::string>> rowIds;
  friend bool operator==(const ConsoleVornNodeSubscriptionPayload&, const ConsoleVornNodeSubscriptionPayload&) = default;
};

struct ZarnikDataSubscriptionResult {
  std::optional<ConsoleVornNodeSubscriptionPayload> consoleVornNode;
  friend bool operator==(const ZarnikDataSubscriptionResult&, const ZarnikDataSubscriptionResult&) = default;
};

// ---- operations ------------------------------------------------------------------------

// Compact JSON: "type" first, then the variant's members in declared order.
Expected<std::string, json::Error> write_client_msg(const ClientMsg& message);

// Exactly one JSON value; errors carry " at line L column C".
Expected<ServerMsg, json::Error> read_server_msg(std::string_view text);
Expected<ServerMsg, json::Error> read_server_msg(std::span<const unsigned char> bytes);

// "connection_init", "ping", "pong", "subscribe", "complete".
std::string_view type_name(const ClientMsg& message);
// "connection_ack", "ping", "pong", "next", "error", "complete".
std::string_view type_name(const ServerMsg& message);

// {"workspaceId": "<id>"}: the id stays a JSON string.
Expected<JsonValue, json::Error> variables_value(const SubscriptionVariables& variables);

// The data of a next message of the node subscription; errors carry no position.
Expected<ZarnikDataSubscriptionResult, json::Error> read_subscription_result(JsonValue value);

// [GqlErrorPayload { message: "boom", locations: [...], path: [...], extensions: None }]
std::string debug_format(std::span<const GqlErrorPayload> errors);

}  // namespace vorn::gql_sub
