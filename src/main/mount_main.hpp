// The program after option parsing: start-up, mountpoint, signals, the mount, shutdown.
#pragma once

#include "main/args.hpp"

namespace vorn::main {

// Runs the mount until it is unmounted from outside and returns the exit status (0, or 101
// when the program stops on an error; the take-down then runs on the way out).
int run_mount(const Args& args);

// The FUSE worker count: --fuse-threads, else the processors available capped at 2.
unsigned worker_count(const Args& args);

}  // namespace vorn::main
