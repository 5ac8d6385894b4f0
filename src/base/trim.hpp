// Small text trimming shared by the rooms that build URLs.
#pragma once

#include <string_view>

namespace vorn {

// `url` without its trailing slashes, so that a path can be appended with one.
constexpr std::string_view trim_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return url;
}

}  // namespace vorn
