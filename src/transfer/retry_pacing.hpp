// The pauses between attempts of a range or part: 200 ms times the attempt number.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include <boost/asio/awaitable.hpp>

namespace vorn::transfer {

// Long enough for a brief hiccup of the store to pass, short enough not to stall a read.
inline constexpr std::chrono::milliseconds kRetryPauseStep{200};

inline std::chrono::milliseconds retry_pause(std::int64_t attempt) { return kRetryPauseStep * attempt; }

// How a transfer waits between attempts. Empty: sleep on the runtime. Tests put in a pause that
// records what was asked and returns at once, so the retry rules are checked without waiting.
struct RetryPacing {
  std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> pause;

  boost::asio::awaitable<void> wait(std::chrono::milliseconds duration) const;
};

}  // namespace vorn::transfer
