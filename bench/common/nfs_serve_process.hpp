// vorn-nfs-serve run as a child over the service emulator for the NFS benches, stopped when
// the object goes. VORN_BENCH_NFS_SERVE names another build of it to run instead (to compare
// two builds with the same bench).
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "emulator/emulator.hpp"

namespace vorn::bench {

class NfsServeProcess {
 public:
  // Starts `binary` (unless VORN_BENCH_NFS_SERVE names another) listening on a free loopback
  // port, with its descriptor limit lowered to `files` when not 0.
  NfsServeProcess(const emulator::Emulator& emu, const char* binary, rlim_t files = 0) {
    const char* other = std::getenv("VORN_BENCH_NFS_SERVE");
    if (other != nullptr && *other != '\0') binary = other;
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      if (files != 0) {
        rlimit limit{files, files};
        ::setrlimit(RLIMIT_NOFILE, &limit);
      }
      ::setenv("VORN_FUSE_ENDPOINTS", emu.endpoints().c_str(), 1);
      // Nothing listens there: spans never leave the machine.
      ::setenv("OTEL_EXPORTER_OTLP_ENDPOINT", "http://127.0.0.1:9", 1);
      ::execl(binary, binary, "--token", "bench", "--workspace-id", std::to_string(emu.account_id()).c_str(),
              "--listen", "127.0.0.1:0", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    char c;
    while (pid_ > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    const std::string prefix = "listening on 127.0.0.1:";
    if (line.rfind(prefix, 0) == 0) port_ = static_cast<std::uint16_t>(std::stoi(line.substr(prefix.size())));
  }
  ~NfsServeProcess() { stop(); }
  NfsServeProcess(const NfsServeProcess&) = delete;
  NfsServeProcess& operator=(const NfsServeProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The port it said it listens on; 0 when it did not start.
  std::uint16_t port() const { return port_; }

  // False once it has exited.
  bool running() {
    int status = 0;
    if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) pid_ = -1;
    return pid_ > 0;
  }

  // Stops it and waits for it to exit.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace vorn::bench
