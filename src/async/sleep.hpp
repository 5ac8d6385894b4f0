// sleep_for: suspends the current task for a while on its own executor.
#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>

namespace vorn::async {

// Cancellation (e.g. losing a race) ends the sleep early with operation_aborted, as Asio's
// timers do.
boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds duration);

}  // namespace vorn::async
