#include "fs/moved_directories.hpp"

#include <algorithm>

#include "fs/node_table.hpp"

namespace vorn::fs {

void MovedDirectories::moved(Ino ino, std::string path) {
  places_.emplace_back(ino, std::move(path));
  if (places_.size() > kCapacity) places_.pop_front();
}

void MovedDirectories::renamed(std::string_view from, std::string_view to) {
  removed(to);
  for (auto& [ino, place] : places_) {
    if (path_is_under(place, from)) place = std::string(to) + place.substr(from.size());
  }
}

void MovedDirectories::removed(std::string_view path) {
  std::erase_if(places_, [&](const auto& entry) { return path_is_under(entry.second, path); });
}

std::optional<std::string> MovedDirectories::place_of(Ino ino) const {
  for (const auto& [moved, place] : places_) {
    if (moved == ino) return place;
  }
  return std::nullopt;
}

}  // namespace vorn::fs
