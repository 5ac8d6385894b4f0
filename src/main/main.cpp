// vorn-fuse: mounts one Zarnik Data workspace as a local filesystem.
#include <malloc.h>

#include <cstdio>
#include <string_view>
#include <vector>

#include "main/args.hpp"
#include "main/mount_main.hpp"
#include "tracing/operator_line.hpp"

// Transfer buffers (10 MiB parts and ranges) come and go on many threads. With glibc's
// default the mmap threshold grows after the first such buffer is freed, and later ones then
// stay in per-thread arenas: resident memory would grow with the thread count, not with the
// transfers in flight. A fixed threshold hands every large buffer back to the system at once.
constexpr int kMmapThreshold = 4 * 1024 * 1024;

int main(int argc, char** argv) {
  using namespace vorn::main;
  ::mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  std::vector<std::string_view> arguments(argv + 1, argv + argc);
  auto args = parse_args(arguments);
  scrub_token_arguments(argc, argv);
  if (!args) {
    std::fputs(args.error().text.c_str(), args.error().to_stdout ? stdout : stderr);
    return args.error().status;
  }
  if (args->use_nfs) {
    // The NFS front end serves macOS clients only.
    vorn::tracing::print_operator_line("nfs is only supported on macOS");
    return 0;
  }
  return run_mount(*args);
}
