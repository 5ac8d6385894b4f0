// The shared state of a mount: the remote services, the node table behind its one lock, and
// the mount's flags. Built once at start-up and shared by pointer with every task.
#pragma once

#include <atomic>
#include <memory>

#include "async/async_rw_lock.hpp"
#include "fs/leaving_paths.hpp"
#include "fs/local_renewals.hpp"
#include "fs/node_table.hpp"
#include "fs/read_buffers.hpp"
#include "rest/remote_services.hpp"

namespace vorn::fs {

// Reachable by shared pointer from its own reference, for work that outlives the request that
// started it (a download the first read of a file starts).
struct FsState : std::enable_shared_from_this<FsState> {
  FsState(rest::RemoteServices services, bool read_only);

  // What every call to the remote services needs. Only read after start-up.
  rest::RemoteServices remote;
  // The node table behind its one lock, the table lock. Never held across a network call.
  async::AsyncRwLock<NodeTable> table;
  bool read_only = false;
  // Set by the FUSE front end (`set_passthrough`) when the kernel grants passthrough.
  std::atomic<bool> passthrough{false};
  // Used only under the table's write lock (`update_entry`).
  InodeCounter inode_counter;
  // Shared by file and directory handles.
  FileHandleCounter handle_counter;
  // Slots renewed by uploads, guarded against listings that were already on their way.
  LocalRenewals renewals;
  // Paths that our own renames and removals are taking away, while they are in flight.
  LeavingPaths leaving;
  // The buffers of reads, handed back by the front ends once a read's reply has gone.
  ReadBufferPool read_buffers;
};

// The state as start-up builds it: the path map holds only ("/", 1) and there are no slots,
// so the first request for the root lists "/".
std::shared_ptr<FsState> make_fs_state(rest::RemoteServices services, bool read_only);

}  // namespace vorn::fs
