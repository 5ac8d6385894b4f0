/*
 * Builds and runs the NFS mount for NFS mode: the mount_nfs command line, a readable wait status,
 * mkdir -p style creation of the mountpoint, and spawning the command and waiting for it.
 * mount_while_serving ties these to the server. It starts the serving coroutine on the runtime and
 * runs the mount step on a separate thread, since the command blocks until the server answers it.
 * It then waits first for the mount and only then for the server. Each failure is printed as an
 * operator line and returned as status 101.
 */
#include "main/nfs_mount.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <future>

#include <boost/asio/use_future.hpp>

#include "base/child_spawn_attributes.hpp"
#include "base/os_error.hpp"
#include "tracing/operator_line.hpp"
#include "tracing/spawn.hpp"

// The process's own environment, handed to the child so that mount_nfs runs with the same PATH and
// variables.
extern char** environ;

namespace vorn::main {

namespace {

// port and mountport both name 11111, the port of kNfsListenAddress, so both services are asked
// for on the one listener.
constexpr const char* kMountOptions = "nolocks,vers=3,tcp,rsize=131072,actimeo=120,port=11111,mountport=11111";
constexpr const char* kServer = "localhost:/";
constexpr int kStopStatus = 101;

// Gives nullptr for any number not listed, and the status text then shows the number alone.
const char* signal_name(int number) {
  switch (number) {
    case SIGHUP: return "SIGHUP";
    case SIGINT: return "SIGINT";
    case SIGQUIT: return "SIGQUIT";
    case SIGILL: return "SIGILL";
    case SIGTRAP: return "SIGTRAP";
    case SIGABRT: return "SIGABRT";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGKILL: return "SIGKILL";
    case SIGUSR1: return "SIGUSR1";
    case SIGSEGV: return "SIGSEGV";
    case SIGUSR2: return "SIGUSR2";
    case SIGPIPE: return "SIGPIPE";
    case SIGALRM: return "SIGALRM";
    case SIGTERM: return "SIGTERM";
    case SIGCHLD: return "SIGCHLD";
    case SIGCONT: return "SIGCONT";
    case SIGSTOP: return "SIGSTOP";
    case SIGTSTP: return "SIGTSTP";
    case SIGTTIN: return "SIGTTIN";
    case SIGTTOU: return "SIGTTOU";
    case SIGURG: return "SIGURG";
    case SIGXCPU: return "SIGXCPU";
    case SIGXFSZ: return "SIGXFSZ";
    case SIGVTALRM: return "SIGVTALRM";
    case SIGPROF: return "SIGPROF";
    case SIGWINCH: return "SIGWINCH";
    case SIGIO: return "SIGIO";
    case SIGSYS: return "SIGSYS";
    default: return nullptr;
  }
}

}  // namespace

std::vector<std::string> mount_nfs_command(const std::string& mountpoint) {
  return {"mount_nfs", "-o", kMountOptions, kServer, mountpoint};
}

// A status that is neither exited nor signaled falls through to the last line with its raw number.
std::string termination_status_text(int wait_status) {
  if (WIFEXITED(wait_status)) return "exit status: " + std::to_string(WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) {
    const int number = WTERMSIG(wait_status);
    std::string text = "signal: " + std::to_string(number);
    if (const char* name = signal_name(number)) text += std::string(" (") + name + ")";
    if (WCOREDUMP(wait_status)) text += " (core dumped)";
    return text;
  }
  return "unrecognized wait status: " + std::to_string(wait_status);
}

Expected<void, std::string> create_mountpoint(const std::string& path) {
  // Each missing component in turn, from the top, as `mkdir -p` does.
  for (std::size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    const std::string prefix = path.substr(0, end);
    // EEXIST is not an error here, since the component may already exist as any kind of file; the
    // stat below checks what the last one is.
    if (!prefix.empty() && ::mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) {
      return unexpected(os_error_text(errno));
    }
    if (end == std::string::npos) break;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return unexpected(os_error_text(errno));
  // An existing non-directory at the path is reported with EEXIST's text.
  if (!S_ISDIR(st.st_mode)) return unexpected(os_error_text(EEXIST));
  return {};
}

Expected<void, std::string> mount_nfs(const std::string& mountpoint) {
  if (auto created = create_mountpoint(mountpoint); !created) return created;

  const std::vector<std::string> command = mount_nfs_command(mountpoint);
  std::vector<char*> argv;
  // The pointers borrow from command, which lives past the spawn; posix_spawnp only reads them.
  for (const std::string& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const ChildSpawnAttributes attributes;
  // posix_spawnp reports failure through its return value, not errno.
  if (const int error = ::posix_spawnp(&pid, argv[0], nullptr, attributes.get(), argv.data(), environ); error != 0) {
    return unexpected(os_error_text(error));
  }
  int status = 0;
  // A wait interrupted by a signal is retried; any other failure is reported.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return unexpected(os_error_text(errno));
  }
  // A child killed by a signal fails just as one exiting with a nonzero status does.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return unexpected("mount_nfs failed with status " + termination_status_text(status));
  }
  return {};
}

int mount_while_serving(const boost::asio::any_io_executor& runtime, boost::asio::awaitable<std::error_code> server,
                        const std::string& mountpoint, const MountStep& mount) {
  // The server first: the mount command talks to it.
  std::future<std::error_code> served = tracing::spawn(runtime, std::move(server), boost::asio::use_future);
  // std::launch::async forces a new thread; a deferred launch would run the mount inside get()
  // below, on this thread.
  std::future<Expected<void, std::string>> mounted = std::async(std::launch::async, mount, mountpoint);

  try {
    // get() rethrows whatever the mount step threw, caught below; a failed mount returns at once
    // without waiting for the server.
    auto result = mounted.get();
    if (!result) {
      tracing::print_operator_line("failed to mount nfs at " + mountpoint + ": " + result.error());
      return kStopStatus;
    }
  } catch (const std::exception& e) {
    tracing::print_operator_line(std::string("the mount task failed: ") + e.what());
    return kStopStatus;
  }

  try {
    // Reached only after a successful mount; blocks until the serving loop ends, and a nonzero
    // error_code means it stopped on an error.
    const std::error_code ended = served.get();
    if (ended) {
      tracing::print_operator_line("the NFS server stopped: " + ended.message());
      return kStopStatus;
    }
  } catch (const std::exception& e) {
    tracing::print_operator_line(std::string("the NFS server task failed: ") + e.what());
    return kStopStatus;
  }
  return 0;
}

}  // namespace vorn::main
