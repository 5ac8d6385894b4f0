#include "main/mount_main.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <system_error>
#include <thread>

#include "fuse/fuse_adapter.hpp"
#include "fuse/session/session.hpp"
#include "main/build_state.hpp"
#include "base/os_error.hpp"
#include "main/processors.hpp"
#include "main/signal_unmount.hpp"
#include "main/temp_dir_place.hpp"
#include "tracing/operator_line.hpp"
#include "tracing/spawn.hpp"

namespace vorn::main {
namespace {

constexpr unsigned kMaxDefaultWorkers = 2;

// Creates the mountpoint with its parents (mode 0777 before the umask) when it cannot be
// queried; an existing file of any kind is left alone.
Expected<void, std::string> prepare_mountpoint(const std::string& mountpoint) {
  struct stat st {};
  if (::stat(mountpoint.c_str(), &st) == 0) return {};
  std::error_code ec;
  std::filesystem::create_directories(mountpoint, ec);
  if (ec) {
    return unexpected("failed to create mount directory " + mountpoint + ": " + os_error_text(ec.value()));
  }
  return {};
}

Expected<std::string, std::string> canonical_path(const std::string& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return unexpected(os_error_text(errno));
  return std::string(resolved);
}

}  // namespace

unsigned worker_count(const Args& args) {
  // Past what the session can count, as many as it can: never the few that dropping the high
  // bits of the number would leave.
  if (args.fuse_threads) {
    return static_cast<unsigned>(std::min<std::size_t>(*args.fuse_threads, std::numeric_limits<unsigned>::max()));
  }
  return std::min(available_processors().value_or(kMaxDefaultWorkers), kMaxDefaultWorkers);
}

int run_mount(const Args& args) {
  StartupState startup = build_state(args);

  // Taken down in this order whether the run ends well or stops: the adapter's share of the
  // state, the stop sender, the runtime, then telemetry (flushing its batch).
  auto take_down = [&](int status) {
    startup.state.reset();
    startup.stop_tx.reset();
    startup.runtime->shutdown();
    startup.tracer_provider.release();
    return status;
  };
  auto stop = [&](const std::string& message) {
    tracing::print_operator_line(message);
    return take_down(101);
  };

  if (auto prepared = prepare_mountpoint(args.mountpoint); !prepared) return stop(prepared.error());

  fuse_session::SessionOptions options;
  options.workers = worker_count(args);
  options.mount.fsname = "vorn-fuse";
  options.mount.read_only = startup.state->read_only;

  auto canonical = canonical_path(args.mountpoint);
  if (!canonical) {
    return stop("failed to install FUSE signal unmount handler for " + args.mountpoint + ": " + canonical.error());
  }
  if (auto outside = check_temp_dir_outside(*canonical); !outside) return stop(outside.error());
  auto signals = make_unmount_signals(startup.runtime->executor());
  if (!signals) {
    return stop("failed to install FUSE signal unmount handler for " + args.mountpoint + ": " + signals.error());
  }
  tracing::spawn_detached(startup.runtime->executor(), unmount_on_signal(std::move(*signals), startup.own_mount));

  auto adapter = std::make_shared<fuse::FuseAdapter>(startup.runtime->executor(), startup.state);
  startup.own_mount->mounting();
  auto session = fuse_session::Session::mount(adapter, args.mountpoint, options);
  if (!session) {
    startup.own_mount->gone();
    adapter.reset();
    return stop(session.error().message);
  }
  startup.own_mount->mounted(std::move(*canonical));
  adapter->set_notifier((*session)->notifier());
  auto ended = (*session)->run();
  // Unmounted now, from outside or by the session itself: what is mounted at the path from here
  // on is not ours to detach.
  startup.own_mount->gone();
  session->reset();
  // The kernel waits for no release, and drops those still queued when the mount ends: files'
  // last changes may still be on their way to the store.
  adapter->finish_releases();
  adapter.reset();
  if (!ended) return stop(ended.error().message);
  return take_down(0);
}

}  // namespace vorn::main
