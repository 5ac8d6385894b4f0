// When the file handles that the NFS read path opens are released. NFS has no open or close,
// so a read opens a handle of the core and releases it a while later; reads of the same file
// version meanwhile reuse it. The clock is a seam so that tests need not wait.
#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace vorn::nfs {

// How long after its open a handle of the NFS read path is released.
inline constexpr std::chrono::seconds kNfsReleaseDelay{300};

class ReleaseScheduler {
 public:
  virtual ~ReleaseScheduler() = default;
  // Runs `release` once `delay` has passed, as a task of its own on `executor` that nobody
  // awaits.
  virtual void schedule(boost::asio::any_io_executor executor, std::chrono::milliseconds delay,
                        boost::asio::awaitable<void> release) = 0;
};

// The steady clock: a detached task that sleeps, then releases.
std::shared_ptr<ReleaseScheduler> sleeping_release_scheduler();

}  // namespace vorn::nfs
