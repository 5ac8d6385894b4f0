/*
 * Keeps, oldest first, where directories moved by our renames stand now, bounded both by place
 * count and by the total of recorded cuts. Later renames rewrite place paths, removals drop
 * places, and both record taken-away directories as cuts. `find` maps an inode and relative path
 * to a current path unless a cut covers it.
 */
#include "fs/moved_directories.hpp"

#include <algorithm>

#include "fs/node_table.hpp"

namespace vorn::fs {

void MovedDirectories::moved(Ino ino, std::string path) {
  places_.push_back(Place{ino, std::move(path), {}});
  if (places_.size() > kCapacity) drop_front();
}

void MovedDirectories::renamed(std::string_view from, std::string_view to, bool directory) {
  // Clears whatever stood at `to` before places are rewritten into `to`; in the other order, the
  // moved places would be erased too.
  removed(to, directory);
  for (auto& place : places_) {
    if (path_is_under(place.path, from)) {
      // E.g. place "/a/b/c", from "/a/b", to "/x" gives "/x" + "/c" = "/x/c".
      place.path = std::string(to) + place.path.substr(from.size());
    }
  }
  if (directory) taken_away(from);
}

void MovedDirectories::removed(std::string_view path, bool directory) {
  for (auto it = places_.begin(); it != places_.end();) {
    if (path_is_under(it->path, path)) {
      cuts_ -= it->cuts.size();
      it = places_.erase(it);
    } else {
      ++it;
    }
  }
  if (directory) taken_away(path);
}

void MovedDirectories::taken_away(std::string_view path) {
  for (auto& place : places_) {
    if (path == place.path || !path_is_under(path, place.path)) continue;
    const std::string_view below = path.substr(place.path.size());
    auto& cuts = place.cuts;
    // An existing cut already covers this path.
    if (std::any_of(cuts.begin(), cuts.end(), [&](const std::string& cut) { return path_is_under(below, cut); })) {
      continue;
    }
    // Cuts below the new one become redundant; `cuts_` keeps the running total in step.
    cuts_ -= std::erase_if(cuts, [&](const std::string& cut) { return path_is_under(cut, below); });
    cuts.emplace_back(below);
    ++cuts_;
  }
  while (cuts_ > kCutCapacity) drop_front();
}

void MovedDirectories::drop_front() {
  cuts_ -= places_.front().cuts.size();
  places_.pop_front();
}

MovedDirectories::Whereabouts MovedDirectories::find(Ino ino, std::string_view below) const {
  for (const auto& place : places_) {
    if (place.ino != ino) continue;
    for (const auto& cut : place.cuts) {
      // On record, but a later change took this path away, so no path is given.
      if (path_is_under(below, cut)) return {true, std::nullopt};
    }
    return {true, place.path + std::string(below)};
  }
  // No move of `ino` on record.
  return {};
}

}  // namespace vorn::fs
