// The pause before trying the subscription again: 200 ms, doubled after each failure up to 5 s.
#pragma once

#include <chrono>
#include <cstdint>

namespace vorn::gql_sub {

using Backoff = std::chrono::nanoseconds;

inline constexpr Backoff kInitialBackoff = std::chrono::milliseconds(200);
inline constexpr Backoff kMaxBackoff = std::chrono::seconds(5);

// Twice `d`, at most 5 s; the doubling saturates instead of overflowing.
Backoff next_backoff(Backoff d);

// Whole milliseconds of a back-off, the remainder dropped.
std::uint64_t backoff_millis(Backoff d);

}  // namespace vorn::gql_sub
