// NFS mode (--use-nfs): serves the workspace over NFS version 3 and mounts it with mount_nfs.
// Only a build for macOS does so; any other build says so and ends.
#pragma once

#include "main/args.hpp"

namespace vorn::main {

// Runs NFS mode to its end and returns the exit status: 0 once the server has ended well (or
// at once on a platform other than macOS). A failure on the way ends the process with 101.
int serve_nfs(Args args);

}  // namespace vorn::main
