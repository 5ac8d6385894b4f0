// NFS mode's start-up pieces that need no particular platform: the mount command, how its
// termination reads, the mountpoint, and the order in which the server and the mount start.
// Only a build for macOS mounts (see nfs_main.cpp); these are plain functions everywhere.
#pragma once

#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/expected.hpp"

namespace vorn::main {

// Where the mount command looks for both the NFS and the MOUNT service.
inline constexpr const char* kNfsListenAddress = "127.0.0.1:11111";

// "mount_nfs -o <options> localhost:/ <mountpoint>", the mountpoint as the user wrote it.
std::vector<std::string> mount_nfs_command(const std::string& mountpoint);

// A wait status as the process facility reads it: "exit status: 3", or "signal: 9 (SIGKILL)"
// with " (core dumped)" when there is a core.
std::string termination_status_text(int wait_status);

// Creates `path` with every missing parent, each with mode 0777 (less the umask); an existing
// directory is fine. The OS error's text on failure.
Expected<void, std::string> create_mountpoint(const std::string& path);

// Creates the mountpoint, runs the mount command (found through PATH, sharing this process's
// standard streams) and waits for it. The OS error's text when a step fails, or "mount_nfs
// failed with status {}" when the command does not exit with 0.
Expected<void, std::string> mount_nfs(const std::string& mountpoint);

using MountStep = std::function<Expected<void, std::string>(const std::string& mountpoint)>;

// Steps 2 to 5 of the macOS road, with a listener already bound: starts `server` (the serving
// loop, which owns the listener) on `runtime`, runs `mount` on a thread of its own so that the
// server answers the mount command meanwhile, waits for the mount and then for the server.
// Returns 0 when the server ends without an error, else 101 after printing the reason.
int mount_while_serving(const boost::asio::any_io_executor& runtime, boost::asio::awaitable<std::error_code> server,
                        const std::string& mountpoint, const MountStep& mount = mount_nfs);

}  // namespace vorn::main
