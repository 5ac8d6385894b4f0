/*
 * Runs the FUSE program as a child process mounted over an emulator's endpoints, and can run a
 * `perf record` of a process beside it. MountedProgram's constructor starts the program and waits
 * for the mount to appear. Its destructor unmounts and waits for the program to exit, detaching
 * the mount lazily if exit takes over 30 s. PerfRecording forks perf against a pid and stops it
 * with SIGINT, so perf can finish writing its data file.
 */
#include "mounted_program.hpp"

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace vorn::bench {

MountedProgram::MountedProgram(const emulator::Emulator& emu, std::string mountpoint,
                               std::vector<std::string> options)
    : mountpoint_(std::move(mountpoint)) {
  std::filesystem::create_directories(mountpoint_);
  // An empty value counts as unset, so the built-in binary is used.
  const char* other = std::getenv("VORN_BENCH_PROGRAM");
  std::vector<std::string> args{"--token", "bench", "--mountpoint", mountpoint_};
  args.insert(args.end(), options.begin(), options.end());
  program_ = std::make_unique<e2e::Program>(
      other != nullptr && *other != '\0' ? other : VORN_FUSE_BINARY, std::move(args),
      std::map<std::string, std::string>{{"VORN_FUSE_ENDPOINTS", emu.endpoints()},
                                         // Nothing listens there: spans never leave the machine.
                                         {"OTEL_EXPORTER_OTLP_ENDPOINT", "http://127.0.0.1:9"}});
  // False when the process did not start or the mount never appeared.
  ok_ = program_->pid() > 0 && e2e::wait_mounted(mountpoint_, true);
}

MountedProgram::~MountedProgram() {
  // The plain unmount runs only while the mount is still listed.
  if (e2e::mountinfo_line(mountpoint_)) ::umount2(mountpoint_.c_str(), 0);
  if (!program_->wait_exit(std::chrono::seconds(30))) {
    ::umount2(mountpoint_.c_str(), MNT_DETACH);
    program_->wait_exit(std::chrono::seconds(10));
  }
}

PerfRecording::PerfRecording(pid_t pid, const std::string& name) {
  const char* dir = std::getenv("VORN_BENCH_PERF_DIR");
  if (dir == nullptr || *dir == '\0') return;
  std::filesystem::create_directories(dir);
  const std::string out = std::string(dir) + "/" + name + ".data";
  const std::string target = std::to_string(pid);
  // On fork failure perf_ is -1, as when unset; the destructor skips both.
  perf_ = ::fork();
  if (perf_ == 0) {
    // DWARF call chains: the program and libc keep no frame pointers.
    ::execlp("perf", "perf", "record", "-q", "--call-graph", "dwarf,32768", "-F", "499", "-p", target.c_str(), "-o",
             out.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // perf needs a moment to attach; samples of the first milliseconds matter little.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
}

PerfRecording::~PerfRecording() {
  // Zero or below means no recorder was started.
  if (perf_ <= 0) return;
  ::kill(perf_, SIGINT);
  ::waitpid(perf_, nullptr, 0);
}

}  // namespace vorn::bench
