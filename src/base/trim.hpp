// Small text trimming shared by the rooms: URLs, environment values.
#pragma once

#include <cctype>
#include <string_view>

namespace vorn {

// `url` without its trailing slashes, so that a path can be appended with one.
constexpr std::string_view trim_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return url;
}

// `s` without leading and trailing white space (in the C locale's sense).
inline std::string_view trim_whitespace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace vorn
