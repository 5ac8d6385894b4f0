#include "main/nfs_main.hpp"

#include "tracing/operator_line.hpp"

#if VORN_NFS_MOUNT_ROAD
#include <cstdlib>
#include <memory>

#include "main/build_state.hpp"
#include "main/nfs_mount.hpp"
#include "main/stop.hpp"
#include "nfs/nfs_adapter.hpp"
#include "nfs/server/nfs_server.hpp"
#endif

namespace vorn::main {

#if VORN_NFS_MOUNT_ROAD

int serve_nfs(Args args) {
  StartupState startup = build_state(args);
  auto adapter = std::make_shared<nfs::NfsAdapter>(startup.runtime->executor(), startup.state);
  auto listener = nfs_server::NfsListener::bind(startup.runtime->executor(), adapter, kNfsListenAddress);
  if (!listener) stop_program(listener.error());

  const int status = mount_while_serving(startup.runtime->executor(), nfs_server::serve(std::move(*listener)),
                                         args.mountpoint);
  // A stop leaves the server running as it is: nothing is taken down.
  if (status != 0) std::_Exit(status);

  // The serving loop ended well: take down what start-up built, as the FUSE road does. The NFS
  // mount itself stays.
  adapter.reset();
  startup.state.reset();
  startup.stop_tx.reset();
  startup.runtime->shutdown();
  startup.tracer_provider.release();
  return 0;
}

#else

int serve_nfs(Args) {
  tracing::print_operator_line("nfs is only supported on macOS");
  return 0;
}

#endif

}  // namespace vorn::main
