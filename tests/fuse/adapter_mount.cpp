/*
 * Mounts a FuseAdapter over a fresh filesystem core in the fixture's temporary directory and lets
 * tests wait on its state. SetUp installs the trace capture before any mount, so spans from INIT
 * onwards are recorded. `mount` builds the core and the adapter, mounts a session with two
 * workers, gives the adapter the session's notifier, and serves the session on `runner_`. The wait
 * helpers poll the core's handle table through the runtime once a millisecond, giving up after
 * 10,000 tries. TearDown unmounts lazily, joins the runner, then drops the adapter and the core.
 */
#include "fuse/adapter_mount.hpp"

#include <sys/stat.h>

#include <chrono>

#include "emulator/route.hpp"
#include "fs/open_handle.hpp"

namespace vorn::fuse::testing {

void AdapterMountTest::SetUp() {
  VORN_REQUIRE_MOUNT();
  ServiceFixture::SetUp();
  capture.emplace(tracing::CaptureSink::install());
}

void AdapterMountTest::mount(MountSettings settings) {
  // `read_only` sets the core's flag; `kernel_read_only` goes separately into the mount options
  // below.
  state = fs::make_fs_state(services(), settings.read_only);
  adapter = std::make_shared<FuseAdapter>(runtime.executor(), state);
  mountpoint_ = dir_.path() + "/mnt";
  // mkdir fails if "mnt" already exists, so each test can mount only once.
  ASSERT_EQ(::mkdir(mountpoint_.c_str(), 0755), 0);
  fuse_session::SessionOptions options;
  options.workers = 2;
  options.mount.read_only = settings.kernel_read_only;
  auto session = fuse_session::Session::mount(adapter, mountpoint_, std::move(options));
  ASSERT_TRUE(session) << session.error().message;
  session_ = std::move(*session);
  // The notifier exists only once the session is mounted.
  adapter->set_notifier(session_->notifier());
  // The raw pointer stays valid because `session_` is reset only after this thread has been
  // joined.
  runner_ = std::thread([session = session_.get()] { (void)session->run(); });
  // Wait for INIT to be answered before the test's own requests.
  struct stat st{};
  // The stat cannot be answered until INIT has been answered.
  ASSERT_EQ(::stat(mountpoint_.c_str(), &st), 0);
}

void AdapterMountTest::TearDown() {
  if (session_) {
    (void)session_->unmount(true);
    if (runner_.joinable()) runner_.join();
    session_.reset();
  }
  adapter.reset();
  state.reset();
  capture.reset();
}

std::string AdapterMountTest::path(const std::string& name) const {
  // An empty name gives the mountpoint itself; for example, "a" gives ".../mnt/a".
  return name.empty() ? mountpoint_ : mountpoint_ + "/" + name;
}

void AdapterMountTest::wait_for_spans_closed() const {
  // Bounded only so that a leaked span fails the test instead of hanging it.
  for (int i = 0; i < 10'000 && (*capture)->open_span_count() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void AdapterMountTest::expect_store_and_fresh_read(const std::string& remote, const std::string& local,
                                                   const std::string& bytes) {
  // When a release never arrives, the failure is reported but the comparisons still run.
  EXPECT_TRUE(wait_for_handles_released());
  wait_for_spans_closed();
  EXPECT_EQ(emulator->read_file(remote), bytes);
  EXPECT_EQ(vorn::testing::read_file(local), bytes);
}

namespace {

boost::asio::awaitable<std::size_t> open_handles(std::shared_ptr<fs::FsState> state) {
  // The table is read under its read lock; `runtime.run` drives this coroutine from the test
  // thread.
  auto table = co_await state->table.read();
  co_return table->file_handles.size();
}

boost::asio::awaitable<std::size_t> open_dir_handles(std::shared_ptr<fs::FsState> state) {
  auto table = co_await state->table.read();
  co_return table->dir_handles.size();
}

boost::asio::awaitable<std::uint64_t> operations_in_flight(std::shared_ptr<fs::FsState> state) {
  auto table = co_await state->table.read();
  std::uint64_t count = 0;
  for (const auto& [fh, handle] : table->file_handles) count += handle->in_flight.load();
  co_return count;
}

}  // namespace

bool AdapterMountTest::wait_for_operations_in_flight(std::uint64_t count) {
  for (int i = 0; i < 10'000; ++i) {
    // This waits for at least `count`, not exactly `count`, since more operations may also be
    // counted.
    if (runtime.run(operations_in_flight(state)) >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

bool AdapterMountTest::wait_for_open_handles(std::size_t count) {
  for (int i = 0; i < 10'000; ++i) {
    if (runtime.run(open_handles(state)) == count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

bool AdapterMountTest::wait_for_dir_handles_released() {
  for (int i = 0; i < 10'000; ++i) {
    if (runtime.run(open_dir_handles(state)) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

bool AdapterMountTest::unmount() {
  // A non-lazy unmount fails while the mount is busy; the session and runner are then kept, and
  // TearDown unmounts them lazily.
  if (!session_ || !session_->unmount(false)) return false;
  if (runner_.joinable()) runner_.join();
  session_.reset();
  return true;
}

std::size_t AdapterMountTest::remote_changes() const {
  using emulator::RouteKind;
  std::size_t n = 0;
  // Only routes that change the store are counted; body downloads are not.
  for (RouteKind kind : {RouteKind::graphql, RouteKind::start_upload, RouteKind::part_put, RouteKind::end_upload}) {
    n += emulator->request_count(kind);
  }
  return n;
}

}  // namespace vorn::fuse::testing
