/*
 * Starts the program under test with posix_spawn and watches its exit and its mount. The caller's
 * environment entries are laid over this process's; standard input reads /dev/null, and standard
 * output and error go to the caller's descriptors or to temporary capture files that the
 * destructor removes. The exit status comes from non-blocking waitpid polls and is kept in
 * status_, so wait_exit, running and the destructor can all be called again after the child is
 * reaped. Mount checks read /proc/self/mountinfo and poll every 20 ms until a deadline.
 */
#include "e2e/program.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace vorn::e2e {
namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// mkstemp replaces the six X's in place and creates the file, so it already exists when the child
// opens it with O_WRONLY | O_TRUNC, which has no O_CREAT.
std::string temp_file(const char* tag) {
  std::string pattern = std::string("/tmp/vorn-e2e-") + tag + "-XXXXXX";
  int fd = ::mkstemp(pattern.data());
  if (fd >= 0) ::close(fd);
  return pattern;
}

// A child ended by SIGTERM (15) gives 128 + 15 = 143, as a shell reports it; any other raw status
// gives -1.
int decode_status(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

// Mount table paths escape blanks and a few other bytes as octal.
std::string unescape_mount_path(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The three digits after a backslash are octal, so "\040" becomes a blank; a backslash with
    // fewer than three bytes after it is copied as it stands.
    if (s[i] == '\\' && i + 3 < s.size()) {
      out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 3), nullptr, 8)));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

Program::Program(const std::string& binary, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env, ProgramOutputs outputs)
    : out_path_(temp_file("out")), err_path_(temp_file("err")) {
  // Entries from `env` are assigned last, so they replace inherited ones of the same name; the map
  // also sorts the entries by name.
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [k, v] : env) merged[k] = v;
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : merged) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // envp and argv point into the strings of env_strings and argv_strings, so those vectors must
  // outlive the posix_spawn call.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_strings{binary};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (outputs.out_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, outputs.out_fd, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, out_path_.c_str(), O_WRONLY | O_TRUNC, 0);
  }
  if (outputs.err_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, outputs.err_fd, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_TRUNC, 0);
  }
  // Signals this test process ignores would stay ignored in the child.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  // After a failed spawn pid_ is -1, so wait_exit returns nothing, running is false and signal
  // does nothing.
  if (::posix_spawn(&pid_, binary.c_str(), &actions, &attributes, argv.data(), envp.data()) != 0) pid_ = -1;
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
}

Program::~Program() {
  if (running()) {
    ::kill(pid_, SIGKILL);
    // This wait reaps the killed child, so it does not stay behind as a zombie.
    wait_exit(std::chrono::seconds(10));
  }
  ::unlink(out_path_.c_str());
  ::unlink(err_path_.c_str());
}

std::optional<int> Program::wait_exit(std::chrono::milliseconds limit) {
  // A second waitpid on a child that is already reaped would fail, so a known status is returned
  // as it stands.
  if (status_ || pid_ < 0) return status_;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int raw = 0;
    pid_t done = ::waitpid(pid_, &raw, WNOHANG);
    if (done == pid_) {
      status_ = decode_status(raw);
      return status_;
    }
    // With a limit of zero this makes exactly one poll, which is how running checks without
    // blocking.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool Program::running() { return pid_ > 0 && !wait_exit(std::chrono::milliseconds(0)); }

void Program::signal(int number) {
  if (pid_ > 0) ::kill(pid_, number);
}

std::string Program::out() const { return read_file(out_path_); }
std::string Program::err() const { return read_file(err_path_); }

std::optional<std::string> mountinfo_line(const std::string& mountpoint) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, dev, root, point;
    fields >> id >> parent >> dev >> root >> point;
    // The fifth field is the mount point; it is unescaped first, so a path with blanks still
    // matches.
    if (unescape_mount_path(point) == mountpoint) return line;
  }
  return std::nullopt;
}

bool wait_mounted(const std::string& mountpoint, bool mounted, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (mountinfo_line(mountpoint).has_value() != mounted) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

Shell shell(const std::string& command) {
  Shell result{-1, {}};
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.out.append(buffer, n);
  // pclose returns a raw wait status, decoded the same way as a spawned child's.
  result.status = decode_status(::pclose(pipe));
  return result;
}

}  // namespace vorn::e2e
