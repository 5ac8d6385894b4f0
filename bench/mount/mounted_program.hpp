// The vorn-fuse binary mounted over a running emulator for a benchmark, with what the benches
// measure around it: its resident memory, and an optional `perf record` of it for one phase.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "e2e/program.hpp"
#include "emulator/emulator.hpp"
#include "process_memory.hpp"
#include "support/environment.hpp"

namespace vorn::bench {

using ::vorn::testing::TempDir;

class MountedProgram {
 public:
  // Mounts the program at `mountpoint` (created if needed) over `emu`, with `options` after
  // the usual ones; `ok()` tells whether the mount appeared. VORN_BENCH_PROGRAM names another
  // build of the program to mount (to compare two builds with the same bench).
  MountedProgram(const emulator::Emulator& emu, std::string mountpoint, std::vector<std::string> options = {});
  ~MountedProgram();  // unmounts and waits for the program to exit
  MountedProgram(const MountedProgram&) = delete;
  MountedProgram& operator=(const MountedProgram&) = delete;

  bool ok() const { return ok_; }
  pid_t pid() const { return program_->pid(); }
  const std::string& mountpoint() const { return mountpoint_; }
  std::string path(const std::string& relative) const { return mountpoint_ + "/" + relative; }
  // The program's standard error so far (why a mount failed).
  std::string err() const { return program_->err(); }

 private:
  std::string mountpoint_;
  std::unique_ptr<e2e::Program> program_;
  bool ok_ = false;
};

// While alive, `perf record` samples (with call chains) `pid` into $VORN_BENCH_PERF_DIR/<name>.data; does
// nothing when that variable is unset. Profiles are taken only on request: sampling costs time.
class PerfRecording {
 public:
  PerfRecording(pid_t pid, const std::string& name);
  ~PerfRecording();
  PerfRecording(const PerfRecording&) = delete;
  PerfRecording& operator=(const PerfRecording&) = delete;

 private:
  pid_t perf_ = -1;
};

}  // namespace vorn::bench
