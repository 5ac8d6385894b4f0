/*
 * Tests the Notifier's prepare-then-wait contract. A waiter made by prepare() is released by any
 * notify_all that comes after the prepare, even one sent before wait() is awaited. A notify that
 * comes before the prepare is not seen by that waiter. The parameterized cases step a
 * single-threaded io_context by hand. Further tests check that one notify wakes several waiters,
 * and that the check-then-wait pattern loses no wake-up across threads.
 */
#include "async/notifier.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <ostream>
#include <string>

#include "runtime.hpp"
#include "support/test_runtime.hpp"

namespace vorn::async {
namespace {

using boost::asio::awaitable;
using testing::start;
using testing::yield;

// Steps: 'p' prepares the waiter, 'w' starts awaiting it, 'n' notifies; the context runs
// after each step.
struct RegisterCase {
  const char* name;
  const char* steps;
  bool released;
};
void PrintTo(const RegisterCase& c, std::ostream* os) { *os << c.name; }

class NotifierRegistration : public ::testing::TestWithParam<RegisterCase> {};

TEST_P(NotifierRegistration, ReleasesExactlyTheWaitersPreparedBeforeANotify) {
  const RegisterCase& c = GetParam();
  boost::asio::io_context ctx;
  // Without outstanding work, a poll() that finds nothing to run leaves the context stopped, and
  // later polls and run() would do nothing.
  auto keep_running = boost::asio::make_work_guard(ctx);  // polls may find nothing to do
  Notifier notifier;
  std::optional<Notifier::Waiter> waiter;
  bool done = false;
  for (const char* s = c.steps; *s; ++s) {
    switch (*s) {
      // emplace destroys any earlier waiter, so each 'p' registers from the notifier's state at
      // that moment.
      case 'p': waiter.emplace(notifier.prepare()); break;
      case 'n': notifier.notify_all(); break;
      case 'w':
        start(ctx, [&]() -> awaitable<void> {
          co_await waiter->wait();
          done = true;
        });
        break;
    }
    // Running the ready handlers after each step lets a started wait reach its suspension point
    // before the next step happens.
    ctx.poll();
  }
  // "pnw" is released because the notify followed the prepare. "npw" stays blocked because its
  // notify came before the prepare.
  EXPECT_EQ(done, c.released);
  notifier.notify_all();
  // Dropping the guard lets run() return once the released coroutine has finished.
  keep_running.reset();
  ctx.run();
  EXPECT_TRUE(done) << "a later notify releases any waiter";
}

INSTANTIATE_TEST_SUITE_P(Orders, NotifierRegistration,
                         ::testing::Values(RegisterCase{"waiting_then_notified", "pwn", true},
                                           RegisterCase{"notified_before_it_waits", "pnw", true},
                                           RegisterCase{"prepared_after_the_notify", "npw", false},
                                           RegisterCase{"no_notify", "pw", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Notifier, OneNotifyWakesEveryWaiter) {
  boost::asio::io_context ctx;
  Notifier notifier;
  int woken = 0;
  for (int i = 0; i < 5; ++i) {
    start(ctx, [&]() -> awaitable<void> {
      auto w = notifier.prepare();
      co_await w.wait();
      ++woken;
    });
  }
  // This lets all five coroutines prepare and suspend before the single notify, so woken must
  // still be 0.
  ctx.poll();
  ASSERT_EQ(woken, 0);
  notifier.notify_all();
  ctx.run();
  EXPECT_EQ(woken, 5);
}

// The release pattern: wait until an in-flight count, lowered on other threads, reaches zero.
// A wake-up lost between the check and the wait would hang the run.
TEST(Notifier, IdleWaitNeverMissesTheLastDecrementAcrossThreads) {
  vorn::testing::TestRuntime rt;
  constexpr int kWorkers = 3;
  for (int round = 0; round < 1000; ++round) {
    Notifier idle;
    std::atomic<int> in_flight = kWorkers;
    bool saw_zero = false;
    rt.run_tasks(kWorkers + 1, [&](int i) -> awaitable<void> {
      if (i == kWorkers) {
        for (;;) {
          // Preparing before loading in_flight means a notify_all that lands between the load and
          // the wait still releases w.
          auto w = idle.prepare();
          if (in_flight.load() == 0) break;
          co_await w.wait();
        }
        saw_zero = true;
      } else {
        // Odd workers yield first, so decrements interleave with the waiter's loop in varied
        // orders.
        if (i % 2) co_await yield();
        // fetch_sub returns the old value, so only the worker that takes the count from 1 to 0
        // notifies.
        if (in_flight.fetch_sub(1) == 1) idle.notify_all();
      }
    });
    ASSERT_TRUE(saw_zero) << "round " << round;
  }
}

}  // namespace
}  // namespace vorn::async
