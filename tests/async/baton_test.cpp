/*
 * Drives a Baton through scripted orders of waiting, posting and cancelling, and checks that only
 * a post releases the waiter. A terminal cancellation leaves the waiter parked, and a post made
 * after it still lets the task finish.
 */
#include "async/baton.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <ostream>
#include <string>

namespace vorn::async {
namespace {

// Steps: 'w' starts the wait, 'p' posts the baton, 'c' cancels the waiting task; the context
// runs after each step.
struct BatonCase {
  const char* name;
  const char* steps;
  bool released;
};
void PrintTo(const BatonCase& c, std::ostream* os) { *os << c.name; }

class BatonOrders : public ::testing::TestWithParam<BatonCase> {};

TEST_P(BatonOrders, OnlyAPostReleasesTheWaiter) {
  const BatonCase& c = GetParam();
  boost::asio::io_context ctx;
  // The guard keeps the context from stopping when it runs out of ready handlers between steps, so
  // later polls still run handlers without a restart.
  auto keep_running = boost::asio::make_work_guard(ctx);
  boost::asio::cancellation_signal cancel;
  Baton baton;
  bool posted = false;
  bool done = false;
  for (const char* s = c.steps; *s; ++s) {
    switch (*s) {
      case 'p':
        baton.post();
        posted = true;
        break;
      case 'c': cancel.emit(boost::asio::cancellation_type::terminal); break;
      case 'w':
        boost::asio::co_spawn(
            ctx,
            [&]() -> boost::asio::awaitable<void> {
              co_await baton.wait();
              done = true;
            },
            boost::asio::bind_cancellation_slot(cancel.slot(), boost::asio::detached));
        break;
    }
    // Poll runs only what is ready, so a waiter that has not been released stays suspended instead
    // of blocking the test.
    ctx.poll();
  }
  EXPECT_EQ(done, c.released);
  // Cases with no 'p' step post here so the final check holds for every case; for "wc" this shows
  // the cancelled waiter was still parked.
  if (!posted) baton.post();
  // Dropping the guard lets run return once the released task ends.
  keep_running.reset();
  ctx.run();
  EXPECT_TRUE(done) << "the post releases the waiter";
}

INSTANTIATE_TEST_SUITE_P(Orders, BatonOrders,
                         ::testing::Values(BatonCase{"waiting_then_posted", "wp", true},
                                           BatonCase{"posted_before_the_wait", "pw", true},
                                           BatonCase{"cancelled_while_waiting", "wc", false},
                                           BatonCase{"cancelled_then_posted", "wcp", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorn::async
