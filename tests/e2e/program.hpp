// Runs the vorn-fuse binary as a child process for end-to-end tests: its arguments and
// environment, its standard output and error captured to files, its exit status.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vorn::e2e {

// Where the child's standard output and error go: each to a capture file (`out()`, `err()`),
// unless a descriptor of the caller's is given for it.
struct ProgramOutputs {
  int out_fd = -1;
  int err_fd = -1;
};

class Program {
 public:
  // Starts `binary` with `args`; `env` entries are added to (or replace) this process's. The
  // child starts with the default action for every signal, as from a shell.
  Program(const std::string& binary, const std::vector<std::string>& args,
          const std::map<std::string, std::string>& env = {}, ProgramOutputs outputs = {});
  ~Program();  // kills the child if it still runs
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  pid_t pid() const { return pid_; }
  // The exit status (128 + n for a child killed by signal n), or nothing after `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(60));
  bool running();
  void signal(int number);
  std::string out() const;
  std::string err() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string out_path_;
  std::string err_path_;
};

// The mount table line of `mountpoint` in /proc/self/mountinfo, if it is mounted.
std::optional<std::string> mountinfo_line(const std::string& mountpoint);

// Polls until `mountpoint` is (or is no longer) mounted.
bool wait_mounted(const std::string& mountpoint, bool mounted,
                  std::chrono::milliseconds limit = std::chrono::seconds(30));

// Runs a shell command; its exit status and standard output.
struct Shell {
  int status;
  std::string out;
};
Shell shell(const std::string& command);

}  // namespace vorn::e2e
