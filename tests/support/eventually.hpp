// Waiting in a test for a condition that another thread brings about.
#pragma once

#include <chrono>
#include <thread>

namespace vorn::testing {

// Polls `done` until it holds; false when `limit` passed first. The limit only keeps a broken
// test from hanging: it is never a measure.
template <class Condition>
bool eventually(Condition done, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace vorn::testing
