/*
 * Waits through the injected pause when one is set, otherwise sleeps on the runtime.
 */
#include "transfer/retry_pacing.hpp"

#include "async/sleep.hpp"

namespace vorn::transfer {

boost::asio::awaitable<void> RetryPacing::wait(std::chrono::milliseconds duration) const {
  if (pause) {
    co_await pause(duration);
  } else {
    co_await async::sleep_for(duration);
  }
}

}  // namespace vorn::transfer
