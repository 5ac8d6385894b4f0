// When the file handles that the NFS read path opens are released. NFS has no open or close,
// so a read opens a handle of the core, reads of the same file version reuse it, and it is
// released once a while has passed without a read of it. The clock is a seam so that tests need
// not wait.
#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace vorn::nfs {

// How long a handle of the NFS read path stays open without a read. The look is made each time
// the delay runs out, so a handle goes between one and two delays after its last read.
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
