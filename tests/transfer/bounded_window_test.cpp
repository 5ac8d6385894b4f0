// The window that runs a transfer's pieces: how pieces start beside one another.
#include "transfer/bounded_window.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <latch>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_runtime.hpp"

namespace vorn::transfer {
namespace {

// An upload part begins with a blocking read of its bytes. Each piece here blocks its thread
// until every piece of the window has begun, so the run succeeds only if starting a piece
// never runs it in the window's own turn (inline, one after another). The limit only keeps
// a broken window from hanging the test.
TEST(BoundedWindow, PiecesBeginTogetherThoughTheirFirstStepBlocks) {
  constexpr std::size_t kPieces = 4;
  vorn::testing::TestRuntime runtime(kPieces + 1);
  std::latch all_begun(kPieces);
  std::atomic<bool> gave_up{false};
  auto piece = [&](std::uint64_t index) -> boost::asio::awaitable<Expected<std::uint64_t, Errno>> {
    all_begun.count_down();
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!all_begun.try_wait()) {
      if (gave_up || std::chrono::steady_clock::now() > limit) {
        gave_up = true;
        co_return unexpected(ETIMEDOUT);
      }
      std::this_thread::yield();
    }
    co_return index;
  };
  std::vector<std::uint64_t> finished;
  auto run = runtime.run(run_bounded_window<std::uint64_t>(
      kPieces, kPieces, piece, [&](std::uint64_t, std::uint64_t value) { finished.push_back(value); }));
  ASSERT_TRUE(run) << run.error();
  std::sort(finished.begin(), finished.end());
  EXPECT_EQ(finished, (std::vector<std::uint64_t>{0, 1, 2, 3}));
}

}  // namespace
}  // namespace vorn::transfer
