/*
 * Joins the messages into a bracketed list separated by ", "; an empty span gives "[]".
 */
#include "gql_api/error_list.hpp"

#include "json/found.hpp"

namespace vorn::gql_api {

std::string format_error_messages(std::span<const GqlError> errors) {
  std::string out = "[";
  for (std::size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) out += ", ";
    out += json::quote_escaped(errors[i].message);
  }
  out += "]";
  return out;
}

}  // namespace vorn::gql_api
