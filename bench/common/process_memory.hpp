// A process's resident memory as the benches read it from /proc.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

namespace vorn::bench {

// A "Key:" line of /proc/PID/status in bytes (the kernel gives kB), or nothing.
inline std::optional<std::uint64_t> status_bytes(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) return std::strtoull(line.c_str() + key.size(), nullptr, 10) * 1024;
  }
  return std::nullopt;
}

// Resident memory of a process in bytes (VmRSS), or nothing when it cannot be read.
inline std::optional<std::uint64_t> resident_bytes(pid_t pid) { return status_bytes(pid, "VmRSS:"); }

// Its peak resident memory in bytes (VmHWM) since it started or since the last
// `reset_peak_resident`, or nothing.
inline std::optional<std::uint64_t> peak_resident_bytes(pid_t pid) { return status_bytes(pid, "VmHWM:"); }

// Starts the peak anew from the present resident memory; false when the kernel refused.
inline bool reset_peak_resident(pid_t pid) {
  // "5" resets the peak resident set size of the process (see proc(5), clear_refs).
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

}  // namespace vorn::bench
