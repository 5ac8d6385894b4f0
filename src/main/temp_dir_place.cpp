#include "main/temp_dir_place.hpp"

#include <filesystem>
#include <system_error>

#include "interval/temp_file.hpp"

namespace vorn::main {

Expected<void, std::string> check_temp_dir_outside(const std::string& mountpoint) {
  const std::string dir = interval::temp_dir();
  std::error_code ec;
  // An empty or relative TMPDIR names a place under the working directory.
  const auto absolute = std::filesystem::absolute(dir.empty() ? std::string(".") : dir, ec);
  if (ec) return {};
  const auto resolved = std::filesystem::weakly_canonical(absolute, ec);
  if (ec) return {};
  const std::filesystem::path mount(mountpoint);
  auto inner = resolved.begin();
  for (auto part = mount.begin(); part != mount.end(); ++part, ++inner) {
    if (inner == resolved.end() || *inner != *part) return {};
  }
  return unexpected("temporary directory " + dir + " lies inside the mount point " + mountpoint +
                    ": backing files must be made outside it (set TMPDIR to another directory)");
}

}  // namespace vorn::main
