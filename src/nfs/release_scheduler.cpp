#include "nfs/release_scheduler.hpp"

#include "async/sleep.hpp"
#include "tracing/spawn.hpp"

namespace vorn::nfs {

namespace {

boost::asio::awaitable<void> after(std::chrono::milliseconds delay, boost::asio::awaitable<void> release) {
  co_await async::sleep_for(delay);
  co_await std::move(release);
}

class SleepingReleaseScheduler final : public ReleaseScheduler {
 public:
  void schedule(boost::asio::any_io_executor executor, std::chrono::milliseconds delay,
                boost::asio::awaitable<void> release) override {
    // Apart from the read that schedules it: the read's span would otherwise stay open until
    // the release, for as long as the client keeps reading the file.
    tracing::spawn_detached_apart(executor, after(delay, std::move(release)));
  }
};

}  // namespace

std::shared_ptr<ReleaseScheduler> sleeping_release_scheduler() { return std::make_shared<SleepingReleaseScheduler>(); }

}  // namespace vorn::nfs
