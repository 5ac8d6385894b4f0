/*
 * Doubles a pause up to kMaxBackoff (200, 400, 800, 1600, 3200, then 5000 ms) and converts a pause
 * to whole milliseconds.
 */
#include "gql_sub/backoff.hpp"

#include <algorithm>

namespace vorn::gql_sub {

Backoff next_backoff(Backoff d) {
  const Backoff doubled = d > Backoff::max() / 2 ? Backoff::max() : d * 2;
  return std::min(doubled, kMaxBackoff);
}

std::uint64_t backoff_millis(Backoff d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace vorn::gql_sub
