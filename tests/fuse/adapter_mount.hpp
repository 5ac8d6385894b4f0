// A real FUSE mount of the adapter over a filesystem core backed by the service emulator, in a
// per-test temporary directory, served by two workers and always unmounted at the end.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "fs/fs_state.hpp"
#include "fuse/fuse_adapter.hpp"
#include "fuse/session/session.hpp"
#include "fuse_session/mount_fixture.hpp"
#include "support/service_fixture.hpp"
#include "tracing/capture.hpp"

namespace vorn::fuse::testing {

struct MountSettings {
  bool read_only = false;         // the core's read-only flag
  bool kernel_read_only = false;  // the mount's ro flag
};

class AdapterMountTest : public vorn::testing::ServiceFixture {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Mounts; fails the test when mounting does not work.
  void mount(MountSettings settings = {});
  std::string path(const std::string& name = "") const;
  // A path in the test's temporary directory, outside the mount.
  std::string temp_path(const std::string& name) const { return dir_.path() + "/" + name; }
  // Waits until every span has closed: tasks close theirs just after they reply.
  void wait_for_spans_closed() const;
  // Waits until no file handle is open: the kernel sends a release after close(2) has returned.
  // False when that never came.
  [[nodiscard]] bool wait_for_handles_released() { return wait_for_open_handles(0); }
  // Once every handle is released and its spans closed: the store holds `bytes` at `remote`, and
  // a fresh read of the mounted `local` gives them too.
  void expect_store_and_fresh_read(const std::string& remote, const std::string& local, const std::string& bytes);
  // Waits until exactly `count` file handles are open; false when that never came.
  [[nodiscard]] bool wait_for_open_handles(std::size_t count);
  // Waits until no directory handle is open; false when that never came.
  [[nodiscard]] bool wait_for_dir_handles_released();
  // Waits until `count` operations in all are counted in flight on the open file handles.
  // False when that never came.
  [[nodiscard]] bool wait_for_operations_in_flight(std::uint64_t count);
  // Unmounts now, not lazily: fails while any process holds a file or directory of the mount.
  [[nodiscard]] bool unmount();
  // Requests that change the remote store (mutations and uploads) since the last clear.
  std::size_t remote_changes() const;

  std::optional<tracing::CaptureSink::Installed> capture;
  std::shared_ptr<fs::FsState> state;
  std::shared_ptr<FuseAdapter> adapter;

 private:
  fuse_session::testing::TempDir dir_;
  std::string mountpoint_;
  std::unique_ptr<fuse_session::Session> session_;
  std::thread runner_;
};

}  // namespace vorn::fuse::testing
