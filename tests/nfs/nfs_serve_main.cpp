// vorn-nfs-serve: serves a workspace over the NFS server, so that an NFS client can be pointed
// at it on a machine whose kernel has none (the program itself serves NFS only on macOS).
// Test-only: built with the tests, never installed.
//
//   vorn-nfs-serve --token TOKEN --workspace-id N --listen 127.0.0.1:PORT
//
// VORN_FUSE_ENDPOINTS is read as the program reads it. Prints "listening on IP:PORT" once
// bound (port 0 picks a free one) and serves until SIGINT or SIGTERM.
#include <pthread.h>
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>

#include "main/args.hpp"
#include "main/build_state.hpp"
#include "nfs/nfs_adapter.hpp"
#include "nfs/server/nfs_server.hpp"
#include "tracing/spawn.hpp"
#include "transfer/allocator_tuning.hpp"

namespace {

constexpr std::string_view kUsage = "usage: vorn-nfs-serve --token TOKEN --workspace-id N --listen IP:PORT\n";

int usage() {
  std::cerr << kUsage;
  return 2;
}

boost::asio::awaitable<void> serve_or_exit(vorn::nfs_server::NfsListener listener) {
  const std::error_code ended = co_await vorn::nfs_server::serve(std::move(listener));
  std::cerr << "the NFS server stopped: " << ended.message() << std::endl;
  std::_Exit(101);
}

}  // namespace

int main(int argc, char** argv) {
  // As the program does: read buffers are reused, not mapped afresh for every reply.
  vorn::transfer::tune_allocator_for_transfers();
  vorn::main::Args args;
  std::string listen;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) return usage();
    const std::string_view value = argv[++i];
    if (arg == "--token") {
      args.token = value;
    } else if (arg == "--workspace-id") {
      std::uint64_t id = 0;
      const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), id);
      if (error != std::errc() || end != value.data() + value.size()) return usage();
      args.workspace_id = id;
    } else if (arg == "--listen") {
      listen = value;
    } else {
      return usage();
    }
  }
  if (args.token.empty() || !args.workspace_id || listen.empty()) return usage();

  // Every thread started from here on leaves the two signals to the main thread's sigwait.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  vorn::main::StartupState startup = vorn::main::build_state(args);
  auto adapter = std::make_shared<vorn::nfs::NfsAdapter>(startup.runtime->executor(), startup.state);
  auto listener = vorn::nfs_server::NfsListener::bind(startup.runtime->executor(), adapter, listen);
  if (!listener) {
    std::cerr << listener.error() << std::endl;
    return 101;
  }
  std::cout << "listening on " << listener->local_address() << std::endl;
  vorn::tracing::spawn_detached(startup.runtime->executor(), serve_or_exit(std::move(*listener)));

  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  std::_Exit(0);
}
