// Where the temporary directory lies against the mount point, checked before mounting.
#pragma once

#include <string>

#include "base/expected.hpp"

namespace vorn::main {

// Fails, with the operator's line, when the temporary directory (TMPDIR, else /tmp) would lie
// inside the mount: every backing file would then be made through the mount itself, whose
// creation waits for a backing file of its own, and the first open would hang the mount for
// good. `mountpoint` is canonical. Parts of the directory that do not exist yet (as it would
// be before the mount) are taken as written; symbolic links among those that do are followed.
Expected<void, std::string> check_temp_dir_outside(const std::string& mountpoint);

}  // namespace vorn::main
