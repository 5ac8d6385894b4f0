// The kinds of request the emulator tells apart; faults and counters are kept per kind.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::emulator {

enum class RouteKind {
  get_subtree,     // POST /fuse/get-subtree
  get_signed_url,  // POST /vorn/get-signed-url
  blob_get,        // GET on a signed download URL
  start_upload,    // POST /vorn/start-upload
  part_put,        // PUT on a signed part URL
  end_upload,      // POST /vorn/end-upload
  graphql,         // POST /graphql
  other,           // anything else (answered 404 or 405)
};
inline constexpr std::size_t route_kind_count = 8;

std::string_view route_kind_name(RouteKind kind);

struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};

// The value of the first header named `name` (case-insensitive), or "" when absent.
std::string_view find_header(const std::vector<Header>& headers, std::string_view name);
bool has_header(const std::vector<Header>& headers, std::string_view name);

}  // namespace vorn::emulator
