// Wire records of GraphQL over HTTP: the request body {query, variables}, the variables of the
// namespace mutations, and the answer's error list.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"
#include "json/writer.hpp"

namespace vorn::gql_api {

// Variables of the rename mutation, written in this key order.
struct RenameVars {
  std::string srcPath;
  std::string destPath;
};

// Variables of a query that takes none: {}.
struct EmptyVars {};

std::string to_json(const RenameVars& record);
std::string to_json(const EmptyVars& record);

// The body of every GraphQL request. `Vars` is any record with a `to_json` found by lookup
// (rest::PathVars, RenameVars, EmptyVars).
template <class Vars>
struct GqlRequest {
  std::string query;
  Vars variables;
};

template <class Vars>
std::string to_json(const GqlRequest<Vars>& request) {
  json::Writer w;
  w.begin_object().key("query").string(request.query).key("variables").raw(to_json(request.variables));
  w.end_object();
  return w.take();
}

// One entry of an answer's "errors" list; only the message is kept.
struct GqlError {
  std::string message;
  bool operator==(const GqlError&) const = default;
};

// The answer to a mutation. Its "data" is read (it must be well-formed) and dropped: success is
// judged by the status and the error list alone.
struct GqlResponse {
  std::vector<GqlError> errors;  // an absent "errors" reads as empty
  bool operator==(const GqlResponse&) const = default;
};

// The record, or the reader's failure text ("... at line L column C").
Expected<GqlResponse, std::string> read_gql_response(std::string_view body);

}  // namespace vorn::gql_api
