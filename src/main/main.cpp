// vorn-fuse: mounts one Zarnik Data workspace as a local filesystem.
#include <csignal>
#include <cstdio>
#include <string_view>
#include <utility>
#include <vector>

#include "main/args.hpp"
#include "main/descriptor_limit.hpp"
#include "main/mount_main.hpp"
#include "main/nfs_main.hpp"
#include "transfer/allocator_tuning.hpp"

int main(int argc, char** argv) {
  using namespace vorn::main;
  // A write to standard output or error whose reader has gone fails with EPIPE rather than
  // ending the program, which would leave its mount behind, dead, and lose unsaved writes.
  std::signal(SIGPIPE, SIG_IGN);
  // Likewise a backing file that would pass a file size limit set on the program: the write
  // fails with EFBIG, and so does only the read or write that needed it.
  std::signal(SIGXFSZ, SIG_IGN);
  raise_descriptor_limit();
  vorn::transfer::tune_allocator_for_transfers();
  std::vector<std::string_view> arguments(argv + 1, argv + argc);
  auto args = parse_args(arguments);
  scrub_token_arguments(argc, argv);
  if (!args) {
    std::fputs(args.error().text.c_str(), args.error().to_stdout ? stdout : stderr);
    return args.error().status;
  }
  if (args->use_nfs) return serve_nfs(std::move(*args));
  return run_mount(*args);
}
