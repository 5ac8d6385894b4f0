// Records of the account query (BasicInfo): its GraphQL text, the answer's reader, and the
// account id that the answer's id stands for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/expected.hpp"
#include "gql_api/gql_records.hpp"

namespace vorn::gql_api {

inline constexpr std::string_view kBasicInfoQuery = "query BasicInfo {\n  accountInfoCurrent {\n    id\n  }\n}";

// The service gives an id either as a JSON string or as an unsigned integer.
using GqlId = std::variant<std::string, std::uint64_t>;

struct BasicInfoAccount {
  GqlId id;
  bool operator==(const BasicInfoAccount&) const = default;
};

struct BasicInfoData {
  std::optional<BasicInfoAccount> accountInfoCurrent;
  bool operator==(const BasicInfoData&) const = default;
};

struct BasicInfoResponse {
  std::optional<BasicInfoData> data;
  std::vector<GqlError> errors;  // an absent "errors" reads as empty
  bool operator==(const BasicInfoResponse&) const = default;
};

// The record, or the reader's failure text ("... at line L column C").
Expected<BasicInfoResponse, std::string> read_basic_info_response(std::string_view body);

// The account id an id stands for: an integer as it is, a string as an unsigned decimal number
// (optional leading "+"). Fails with "invalid workspace id {text}: {reason}".
Expected<std::uint64_t, std::string> parse_workspace_id(const GqlId& id);

}  // namespace vorn::gql_api
