// Timing a shell command, and the curl baseline of a download: the plan's ranges fetched as
// the program fetches them. Shared by the transfer and mount benchmarks.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "transfer/transfer_plan.hpp"

namespace vorn::bench {

// Seconds a shell command takes; nothing when it fails.
inline std::optional<double> timed(const std::string& command) {
  const auto start = std::chrono::steady_clock::now();
  if (std::system(command.c_str()) != 0) return std::nullopt;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// GETs of the download plan's ranges of a `size`-byte body, as many in flight as the program
// keeps, each into a file of its own in `dir` (removed afterwards), or all into /dev/null when
// `dir` is empty.
inline std::optional<double> curl_plan_ranges(const std::string& url, std::uint64_t size, const std::string& dir) {
  const std::string config =
      std::filesystem::temp_directory_path() / ("vorn-bench-curl-ranges-" + std::to_string(::getpid()));
  const auto range_file = [&dir](std::uint64_t i) { return dir + "/vorn-bench-range-" + std::to_string(i); };
  {
    std::ofstream out(config);
    out << "silent\nparallel\nparallel-max = " << transfer::kMaxInFlight << "\n";
    for (std::uint64_t i = 0; i < transfer::range_count(size); ++i) {
      const auto range = transfer::range_at(size, i);
      if (i > 0) out << "next\n";
      out << "fail\nurl = \"" << url << "\"\nrange = \"" << range.start << "-" << range.end << "\"\n"
          << "output = \"" << (dir.empty() ? std::string("/dev/null") : range_file(i)) << "\"\n";
    }
  }
  auto seconds = timed("curl -s --no-progress-meter -K " + config);
  std::remove(config.c_str());
  if (!dir.empty()) {
    for (std::uint64_t i = 0; i < transfer::range_count(size); ++i) std::remove(range_file(i).c_str());
  }
  return seconds;
}

}  // namespace vorn::bench
