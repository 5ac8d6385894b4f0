#include "main/temp_dir_place.hpp"

#include <deque>
#include <filesystem>
#include <optional>
#include <system_error>

#include "interval/temp_file.hpp"

namespace vorn::main {
namespace {

namespace fs = std::filesystem;

// Links followed before giving up, as the kernel's own limit.
constexpr int kMaxLinks = 40;

bool lies_within(const fs::path& path, const fs::path& mount) {
  auto inner = path.begin();
  for (auto part = mount.begin(); part != mount.end(); ++part, ++inner) {
    if (inner == path.end() || *inner != *part) return false;
  }
  return true;
}

// Where the absolute `path` will lead once `mount` is mounted, without links. Every link met on
// the way is followed, even one whose target does not exist yet (it may be made by the mount).
// Names beneath the mount point are the mount's own then, so whatever lies there now (hidden
// once mounted) is not looked at. Nothing when there are too many links or one cannot be read.
std::optional<fs::path> place_once_mounted(const fs::path& path, const fs::path& mount) {
  std::deque<fs::path> rest(path.begin(), path.end());
  fs::path at = "/";
  int links = 0;
  while (!rest.empty()) {
    const fs::path name = std::move(rest.front());
    rest.pop_front();
    if (name.empty() || name == "." || name == "/") continue;
    if (name == "..") {
      at = at.parent_path();
      continue;
    }
    fs::path next = at / name;
    std::error_code ec;
    if (!lies_within(at, mount) && fs::is_symlink(fs::symlink_status(next, ec))) {
      if (++links > kMaxLinks) return std::nullopt;
      const fs::path target = fs::read_symlink(next, ec);
      if (ec) return std::nullopt;
      if (target.is_absolute()) at = "/";
      rest.insert(rest.begin(), target.begin(), target.end());
      continue;
    }
    at = std::move(next);
  }
  return at;
}

}  // namespace

Expected<void, std::string> check_temp_dir_outside(const std::string& mountpoint) {
  const std::string dir = interval::temp_dir();
  std::error_code ec;
  // An empty or relative TMPDIR names a place under the working directory.
  const auto absolute = fs::absolute(dir.empty() ? std::string(".") : dir, ec);
  if (ec) return {};
  const fs::path mount(mountpoint);
  const auto place = place_once_mounted(absolute, mount);
  if (!place || !lies_within(*place, mount)) return {};
  return unexpected("temporary directory " + dir + " lies inside the mount point " + mountpoint +
                    ": backing files must be made outside it (set TMPDIR to another directory)");
}

}  // namespace vorn::main
