// The command line: every setting that is not telemetry comes from here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"

namespace vorn::main {

struct Args {
  std::string token;
  std::optional<std::uint64_t> workspace_id;
  std::optional<std::uint64_t> pod_id;
  std::string mountpoint;
  std::string env = "prod";
  std::optional<std::size_t> fuse_threads;
  bool read_only = false;
  bool use_nfs = false;
  bool debug = false;
};

// What parsing ends with when it does not give `Args`: text for standard output (help, status
// 0) or standard error (an error, status 2).
struct ParseExit {
  std::string text;
  bool to_stdout = false;
  int status = 2;
};

// Parses the arguments after the program name.
Expected<Args, ParseExit> parse_args(const std::vector<std::string_view>& argv);

// The value of --fuse-threads: a decimal number above zero, or the reason it is refused.
Expected<std::size_t, std::string> parse_positive_usize(std::string_view text);

std::string help_text();

// Overwrites the value of every --token argument in the process's own argument memory, so the
// token no longer shows in the process list once it has been read.
void scrub_token_arguments(int argc, char** argv);

}  // namespace vorn::main
