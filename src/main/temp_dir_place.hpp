// Where the temporary directory lies against the mount point, checked before mounting.
#pragma once

#include <string>

#include "base/expected.hpp"

namespace vorn::main {

// Fails, with the operator's line, when the temporary directory (TMPDIR, else /tmp) would lie
// inside the mount: every backing file would then be made through the mount itself, whose
// creation waits for a backing file of its own, and the first open would hang the mount for
// good. `mountpoint` is canonical. The directory is followed as it will be once mounted: through
// every symbolic link, even one that leads nowhere until the mount is made, and never through
// what lies beneath the mount point now, which the mount will hide.
Expected<void, std::string> check_temp_dir_outside(const std::string& mountpoint);

}  // namespace vorn::main
