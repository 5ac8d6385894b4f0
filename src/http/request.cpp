/*
 * Names methods, decides which requests may be resent, and edits a Request's headers and body in
 * place, returning the request so calls chain.
 */
#include "http/request.hpp"

#include <algorithm>
#include <strings.h>

namespace vorn::http {

std::string_view method_name(Method method) {
  switch (method) {
    case Method::Get: return "GET";
    case Method::Head: return "HEAD";
    case Method::Post: return "POST";
    case Method::Put: return "PUT";
    case Method::Patch: return "PATCH";
    case Method::Delete: return "DELETE";
    case Method::Options: return "OPTIONS";
  }
  return "GET";
}

bool is_idempotent(Method method) {
  // Only POST and PATCH count as non-idempotent; every other method here, DELETE included, may be
  // repeated.
  return method != Method::Post && method != Method::Patch;
}

bool may_resend(const Request& request) { return request.repeatable || is_idempotent(request.method); }

Request& Request::add_header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

Request& Request::set_header(std::string_view name, std::string value) {
  auto same_name = [&](const auto& h) {
    // Equal length plus strncasecmp over that length makes a full case-insensitive match:
    // "content-type" matches "Content-Type".
    return h.first.size() == name.size() &&
           ::strncasecmp(h.first.data(), name.data(), name.size()) == 0;
  };
  auto first = std::find_if(headers.begin(), headers.end(), same_name);
  if (first == headers.end()) {
    headers.emplace_back(std::string(name), std::move(value));
    return *this;
  }
  // The first match keeps its position and takes the new value; later duplicates are erased, so
  // exactly one header of that name remains.
  first->second = std::move(value);
  headers.erase(std::remove_if(std::next(first), headers.end(), same_name), headers.end());
  return *this;
}

Request& Request::set_json_body(std::string json) {
  body = std::move(json);
  return set_header("Content-Type", "application/json");
}

}  // namespace vorn::http
